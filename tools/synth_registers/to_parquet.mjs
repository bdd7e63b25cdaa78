// Converts the generator's staging CSV files to Parquet with DuckDB, one file at a time, on one
// thread so that equal inputs give byte-identical files.
//   node to_parquet.mjs <tasks.json> <node-tools-folder>
// tasks.json: [{ "staging": csv path, "target": parquet path, "codec": "snappy" | "zstd" | "gzip"
//               | "uncompressed", "columns": [[name, DuckDB type], ...] }, ...]
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, unlinkSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

const [tasksPath, toolsDir] = process.argv.slice(2);
if (!tasksPath || !toolsDir) {
  console.error('usage: node to_parquet.mjs <tasks.json> <node-tools-folder>');
  process.exit(2);
}
const require = createRequire(join(resolve(toolsDir), 'package.json'));
let duckdb;
try {
  duckdb = require('@duckdb/node-api');
} catch (e) {
  console.error(`cannot load @duckdb/node-api from ${toolsDir} (run scripts/setup.sh): ${e.message}`);
  process.exit(1);
}

const quoteText = (s) => `'${String(s).replaceAll("'", "''")}'`;
const quoteName = (s) => `"${String(s).replaceAll('"', '""')}"`;

const tasks = JSON.parse(readFileSync(tasksPath, 'utf8'));
const instance = await duckdb.DuckDBInstance.create(':memory:', { threads: '1' });
const connection = await instance.connect();
for (const task of tasks) {
  const columns = task.columns.map(([name, type]) => `${quoteText(name)}: ${quoteText(type)}`).join(', ');
  const source = `read_csv(${quoteText(task.staging)}, header = true, auto_detect = false, delim = ',', ` +
    `quote = '"', escape = '"', columns = {${columns}})`;
  const select = task.columns.map(([name]) => quoteName(name)).join(', ');
  mkdirSync(dirname(task.target), { recursive: true });
  try {
    await connection.run(`COPY (SELECT ${select} FROM ${source}) TO ${quoteText(task.target)} ` +
      `(FORMAT parquet, COMPRESSION ${task.codec})`);
  } catch (e) {
    console.error(`Parquet conversion of ${task.staging} failed: ${e.message}`);
    process.exit(1);
  }
  unlinkSync(task.staging);
}
