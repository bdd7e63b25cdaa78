// Prints one text column of an Arrow IPC file as a JSON array, as apache-arrow reads it
// (dictionary-encoded columns decoded, null as null).
//   node lpr_column_text.mjs <node-tools-folder> <file.arrow> <column>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const [toolsDir, file, column] = process.argv.slice(2);
const require = createRequire(join(resolve(toolsDir), 'package.json'));
const { tableFromIPC } = require('apache-arrow');
const vector = tableFromIPC(readFileSync(file)).getChild(column);
if (vector === null) {
  console.error(`no column ${column} in ${file}`);
  process.exit(1);
}
const values = [];
for (let i = 0; i < vector.length; ++i) values.push(vector.get(i));
process.stdout.write(JSON.stringify(values));
