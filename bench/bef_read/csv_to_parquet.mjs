// bef_read companion: DuckDB (one thread, its Parquet defaults) turns the benchmark's BEF CSV file
// into Parquet with the register's column types.
//   node csv_to_parquet.mjs IN.csv OUT.parquet
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tools/node/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const [input, output] = process.argv.slice(2);
const q = (s) => `'${s.replaceAll("'", "''")}'`;
const text = ['PNR', 'CIVST', 'KOM', 'REG', 'FAMILIE_ID', 'AEGTE_ID', 'SAMBO_ID', 'MOR_ID', 'FAR_ID', 'CPRTJEK', 'CPRTYPE'];
const dates = ['FOED_DAG', 'BOP_VFRA', 'CIV_VFRA'];
const types = [...text.map((c) => `'${c}': 'VARCHAR'`), ...dates.map((c) => `'${c}': 'DATE'`)].join(', ');
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const conn = await instance.connect();
await conn.run(`COPY (SELECT * FROM read_csv(${q(input)}, header = true, types = {${types}}))
  TO ${q(output)} (FORMAT parquet)`);
