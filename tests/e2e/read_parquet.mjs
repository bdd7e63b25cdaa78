// Opens Parquet files with DuckDB (an independent reader) and prints one JSON object on standard
// output: per file its row count, column names and, for a path given with a leading "+", its
// rows (dates as YYYY-MM-DD text, numbers as JSON numbers or digit texts, null for no value).
//   node read_parquet.mjs <node-tools-folder> [+]<file>...
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const [toolsDir, ...files] = process.argv.slice(2);
const require = createRequire(join(resolve(toolsDir), 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');
const connection = await (await DuckDBInstance.create(':memory:', { threads: '1' })).connect();
const quote = (s) => `'${String(s).replaceAll("'", "''")}'`;
const out = {};
for (const arg of files) {
  const withRows = arg.startsWith('+');
  const file = withRows ? arg.slice(1) : arg;
  try {
    const source = `read_parquet(${quote(file)})`;
    const count = await connection.runAndReadAll(`SELECT count(*)::BIGINT AS n FROM ${source}`);
    const describe = await connection.runAndReadAll(`DESCRIBE SELECT * FROM ${source}`);
    const entry = {
      rows: Number(count.getRowObjectsJson()[0].n),
      columns: describe.getRowObjectsJson().map((r) => r.column_name),
    };
    if (withRows) entry.values = (await connection.runAndReadAll(`SELECT * FROM ${source}`)).getRowsJson();
    out[file] = entry;
  } catch (e) {
    out[file] = { error: e.message };
  }
}
process.stdout.write(JSON.stringify(out));
