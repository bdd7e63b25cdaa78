// Benchmark companion of table_read, run with Node from tools/node's packages:
//   node bench/table_read/duckdb_register.mjs write FILE [ROWS] [CODEC] [V2]   writes a register-like Parquet file
//   node bench/table_read/duckdb_register.mjs read FILE                   DuckDB (1 thread) reads every column
// The file is written by DuckDB with its defaults (snappy, row groups of 122,880 rows); CODEC
// (zstd, uncompressed, ...) names another compression; V2 writes Parquet format version 2 (DuckDB
// then stores integers DELTA_BINARY_PACKED, text DELTA_LENGTH_BYTE_ARRAY, doubles BYTE_STREAM_SPLIT).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tools/node/package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const [mode, file, rowsArg, codec, version] = process.argv.slice(2);
if (!mode || !file) {
  console.error('usage: duckdb_register.mjs write|read FILE [ROWS] [CODEC] [V2]');
  process.exit(2);
}
const quoted = `'${file.replaceAll("'", "''")}'`;
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const conn = await instance.connect();

if (mode === 'write') {
  const rows = Number(rowsArg ?? 10000000);
  await conn.run(`COPY (
    SELECT
      lpad(CAST((i * 7919 + 1234567) % 10000000000 AS VARCHAR), 10, '0') AS PNR,
      CASE WHEN i % 1000 = 7 THEN NULL ELSE DATE '1950-01-01' + CAST(hash(i) % 25000 AS INTEGER) END AS FOED_DAG,
      CAST(1 + i % 2 AS INTEGER) AS KOEN,
      CAST(hash(i * 3) % 100 AS INTEGER) AS ALDER,
      CASE WHEN i % 17 = 0 THEN NULL ELSE round(CAST(hash(i * 5) % 1000000 AS DOUBLE) / 100.0, 2) END AS COST,
      CAST(101 + hash(i * 11) % 98 AS VARCHAR) AS KOM,
      CAST(2000 + i % 23 AS INTEGER) AS AAR
    FROM range(${rows}) t(i)
  ) TO ${quoted} (FORMAT parquet${codec ? `, COMPRESSION ${codec}` : ''}${version === 'V2' ? ', PARQUET_VERSION V2' : ''})`);
  console.log(`wrote ${rows} rows to ${file}`);
} else if (mode === 'read') {
  const start = process.hrtime.bigint();
  const reader = await conn.runAndReadAll(`SELECT count(*) AS n,
      sum(hash(PNR)) AS h1, sum(hash(FOED_DAG)) AS h2, sum(KOEN) AS s3, sum(ALDER) AS s4,
      sum(COST) AS s5, sum(hash(KOM)) AS h6, sum(AAR) AS s7
    FROM read_parquet(${quoted})`);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const n = Number(reader.getRows()[0][0]);
  console.log(`rows=${n} seconds=${seconds.toFixed(3)} rows_per_second=${Math.round(n / seconds)}`);
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
