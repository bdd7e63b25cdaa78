// Writes Parquet files with DuckDB for the reader tests:
//   node duckdb_parquet.mjs FILE SELECT [FILE SELECT ...]
// Each SELECT's result is written to its FILE with DuckDB's Parquet writer and its defaults.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.VARNAK_NODE_PACKAGE ?? path.join(here, '../../../tools/node/package.json');
const require = createRequire(modules);
const { DuckDBInstance } = require('@duckdb/node-api');

const args = process.argv.slice(2);
if (args.length === 0 || args.length % 2 !== 0) {
  console.error('usage: duckdb_parquet.mjs FILE SELECT [FILE SELECT ...]');
  process.exit(2);
}
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const conn = await instance.connect();
for (let i = 0; i < args.length; i += 2) {
  const quoted = `'${args[i].replaceAll("'", "''")}'`;
  await conn.run(`COPY (${args[i + 1]}) TO ${quoted} (FORMAT parquet)`);
}
