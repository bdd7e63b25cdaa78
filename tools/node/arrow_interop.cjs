// Independent side of the Arrow IPC tests, using the pinned apache-arrow package beside it.
//   node arrow_interop.cjs dump <file>...  prints each file as apache-arrow reads it, a JSON array
//                                          (dictionary-encoded columns decoded to their values)
//   node arrow_interop.cjs write <dir>     writes files made by apache-arrow into <dir>
'use strict';
const fs = require('fs');
const path = require('path');
const A = require(path.join(__dirname, 'node_modules', 'apache-arrow'));

function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');
}

function number(v) {
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'inf';
  if (v === -Infinity) return '-inf';
  if (Object.is(v, -0)) return '-0';
  return v;
}

function typeInfo(t) {
  const out = { id: A.Type[t.typeId], text: String(t) };
  if ('bitWidth' in t) out.bitWidth = t.bitWidth;
  if ('isSigned' in t) out.signed = t.isSigned;
  if ('unit' in t) out.unit = t.unit;
  if ('timezone' in t) out.timezone = t.timezone ?? null;
  if ('precision' in t) out.precision = t.precision;
  if ('scale' in t) out.scale = t.scale;
  if ('byteWidth' in t) out.byteWidth = t.byteWidth;
  return out;
}

// One cell in a form that does not depend on how a reader converts values. A dictionary-encoded
// cell is given as its value (the dictionary's entry), as a reader sees it after decoding.
function cell(data, vec, i) {
  if (!vec.isValid(i)) return null;
  const t = data.type;
  if (A.DataType.isDictionary(t)) {
    const v = vec.get(i);
    return A.DataType.isBinary(t.dictionary) ? hex(v) : v;
  }
  const k = data.offset + i;
  switch (t.typeId) {
    case A.Type.Int:
      return t.bitWidth === 64 ? String(data.values[k]) : data.values[k];
    case A.Type.Float:
      return number(data.values[k]);
    case A.Type.Bool:
      return vec.get(i);
    case A.Type.Utf8:
    case A.Type.LargeUtf8:
      return vec.get(i);
    case A.Type.Binary:
      return hex(vec.get(i));
    case A.Type.FixedSizeBinary:
      return hex(data.values.subarray(k * t.byteWidth, (k + 1) * t.byteWidth));
    case A.Type.Date:
      return t.unit === A.DateUnit.DAY ? data.values[k] : String(data.values[k]);
    case A.Type.Timestamp:
      return String(data.values[k]);
    case A.Type.Decimal: {
      const w = t.bitWidth / 32;
      return hex(data.values.subarray(k * w, (k + 1) * w));
    }
    default:
      return '?';
  }
}

function dump(file) {
  const bytes = fs.readFileSync(file);
  const reader = A.RecordBatchFileReader.from(bytes);
  reader.open();
  // A dictionary-encoded field is described by its value type, with its index type beside it.
  const schema = reader.schema.fields.map((f) => {
    const dictionary = A.DataType.isDictionary(f.type);
    const out = { name: f.name, nullable: f.nullable, type: typeInfo(dictionary ? f.type.dictionary : f.type),
                  dictionary };
    if (dictionary) out.index = typeInfo(f.type.indices);
    return out;
  });
  const batches = [];
  for (let b = 0; b < reader.numRecordBatches; ++b) {
    const batch = reader.readRecordBatch(b);
    const columns = [];
    for (let c = 0; c < batch.numCols; ++c) {
      const vec = batch.getChildAt(c);
      const data = vec.data[0];
      const values = [];
      for (let i = 0; i < batch.numRows; ++i) values.push(cell(data, vec, i));
      columns.push({ nulls: vec.nullCount, values });
    }
    batches.push({ rows: batch.numRows, columns });
  }
  return { schema, batches };
}

function bitmap(valid) {
  const bits = new Uint8Array(Math.ceil(valid.length / 8) || 1);
  valid.forEach((v, i) => { if (v) bits[i >> 3] |= 1 << (i & 7); });
  return bits;
}

// A vector of `type` from raw storage values, with nulls where `valid` is false.
function raw(type, values, valid) {
  const nullCount = valid.filter((v) => !v).length;
  return A.makeVector(A.makeData({ type, length: valid.length, nullCount, nullBitmap: bitmap(valid), data: values }));
}

function typesBatch(first) {
  const ok = first ? [true, false, true] : [true, true, false];
  const n = 3;
  const cols = {
    i8: A.vectorFromArray(first ? [-128, null, 127] : [1, 2, null], new A.Int8()),
    i16: A.vectorFromArray(first ? [-32768, null, 32767] : [3, 4, null], new A.Int16()),
    i32: A.vectorFromArray(first ? [-2147483648, null, 2147483647] : [5, 6, null], new A.Int32()),
    i64: A.vectorFromArray(first ? [-9223372036854775808n, null, 9223372036854775807n] : [7n, 8n, null], new A.Int64()),
    u8: A.vectorFromArray(first ? [0, null, 255] : [9, 10, null], new A.Uint8()),
    u16: A.vectorFromArray(first ? [0, null, 65535] : [11, 12, null], new A.Uint16()),
    u32: A.vectorFromArray(first ? [0, null, 4294967295] : [13, 14, null], new A.Uint32()),
    u64: A.vectorFromArray(first ? [0n, null, 18446744073709551615n] : [15n, 16n, null], new A.Uint64()),
    f32: A.vectorFromArray(first ? [0.1, null, -Infinity] : [NaN, -0, null], new A.Float32()),
    f64: A.vectorFromArray(first ? [0.1, null, 1e300] : [NaN, -0, null], new A.Float64()),
    b: A.vectorFromArray(first ? [true, null, false] : [false, true, null], new A.Bool()),
    s: A.vectorFromArray(first ? ['', null, 'Æblegrød ✓'] : ['line\nbreak', 'x', null], new A.Utf8()),
    ls: A.vectorFromArray(first ? ['large', null, ''] : ['a', 'bb', null], new A.LargeUtf8()),
    bin: A.vectorFromArray(first ? [Uint8Array.of(0, 255), null, Uint8Array.of()] : [Uint8Array.of(1), Uint8Array.of(2, 3), null],
                           new A.Binary()),
    fsb: raw(new A.FixedSizeBinary(3), Uint8Array.of(1, 2, 3, 0, 0, 0, 7, 8, 9), ok),
    d32: raw(new A.DateDay(), Int32Array.of(first ? -1 : 0, 0, first ? 20088 : 10957), ok),
    d64: raw(new A.DateMillisecond(), BigInt64Array.of(first ? -86400000n : 0n, 0n, 1735603200000n), ok),
    ts_s: raw(new A.TimestampSecond(), BigInt64Array.of(first ? -1n : 60n, 0n, 1593559800n), ok),
    ts_ms_tz: raw(new A.Timestamp(A.TimeUnit.MILLISECOND, 'Europe/Copenhagen'), BigInt64Array.of(-1n, 0n, 1593559800123n), ok),
    ts_us: raw(new A.TimestampMicrosecond(), BigInt64Array.of(1n, 0n, -1593559800123456n), ok),
    ts_ns_utc: raw(new A.Timestamp(A.TimeUnit.NANOSECOND, 'UTC'), BigInt64Array.of(1n, 0n, 1593559800123456789n), ok),
    dec: raw(new A.Decimal(2, 10, 128), Uint32Array.of(12345, 0, 0, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff), ok),
  };
  return new A.Table(cols);
}

// Columns the reader keeps only by position, between columns it reads. One batch: a file may not
// replace a dictionary between batches.
function nestedTable() {
  const dictType = new A.Dictionary(new A.Utf8(), new A.Int32());
  return new A.Table({
    id: A.vectorFromArray([1, 2, 3, 4], new A.Int32()),
    lst: A.vectorFromArray([[1, 2], null, [], [3]], new A.List(new A.Field('item', new A.Int32(), true))),
    dict: A.vectorFromArray(['KBH', 'AAR', 'KBH', null], dictType),
    st: A.vectorFromArray([{ a: 1, b: 'x' }, { a: 2, b: 'y' }, { a: 3, b: null }, null],
                          new A.Struct([new A.Field('a', new A.Int32(), true), new A.Field('b', new A.Utf8(), true)])),
    half: A.vectorFromArray([1.5, null, 2.5, 3.5], new A.Float16()),
    name: A.vectorFromArray(['after', 'nested', 'still', null], new A.Utf8()),
  });
}

function write(dir) {
  const types = typesBatch(true).concat(typesBatch(false));
  fs.writeFileSync(path.join(dir, 'js_types.arrow'), A.tableToIPC(types, 'file'));
  fs.writeFileSync(path.join(dir, 'js_nested.arrow'), A.tableToIPC(nestedTable(), 'file'));
  const zero = new A.Table({ a: A.vectorFromArray([], new A.Int32()), s: A.vectorFromArray([], new A.Utf8()) });
  fs.writeFileSync(path.join(dir, 'js_zero_rows.arrow'), A.tableToIPC(zero, 'file'));
  // One batch of many rows, with nulls spread through a text column.
  const n = 30000;
  const ids = new Int32Array(n).map((_, i) => i * 7);
  const names = Array.from({ length: n }, (_, i) => (i % 13 === 0 ? null : `p${i}`));
  const big = new A.Table({ id: A.vectorFromArray(ids, new A.Int32()), name: A.vectorFromArray(names, new A.Utf8()) });
  fs.writeFileSync(path.join(dir, 'js_large.arrow'), A.tableToIPC(big, 'file'));
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === 'dump') process.stdout.write(JSON.stringify(args.map(dump)));
else if (cmd === 'write') write(args[0]);
else {
  process.stderr.write('usage: arrow_interop.cjs dump <file>... | write <dir>\n');
  process.exit(2);
}
