// Writes pipeline_extract.csv: an extract of the model-ready cost table of a pipeline run, in the
// CSV form the analysis engine's reference tests read (the columns of model_ready_extract.csv).
//
//   NODE_PATH=tools/node/node_modules node src/analysis_core/tests/reference/pipeline_extract.cjs \
//     demo-output/analysis/core/model_ready_costs.arrow demo-output/prematch/core/cohort_analysis.arrow \
//     src/analysis_core/tests/reference/pipeline_extract.csv
//
// The committed extract comes from scripts/demo.sh (5,000 synthetic persons, the demo's seed): every
// exposed child with all its person-years and every tenth unexposed child (by person id), so the
// exposed children's costs, hundreds of times the others', stay in it. The model-ready table does
// not carry the cohabitation, ethnicity and parental groups, which come from the analysis cohort.
// Every seventh child taken loses its family id, so that the extract also has person-years without
// a cluster value (singleton clusters).
"use strict";
const fs = require("fs");
const { tableFromIPC } = require("apache-arrow");

const [modelReadyPath, cohortPath, outPath] = process.argv.slice(2);
if (!outPath) {
  console.error("usage: pipeline_extract.cjs MODEL_READY.arrow COHORT_ANALYSIS.arrow OUT.csv");
  process.exit(2);
}
const modelReady = tableFromIPC(fs.readFileSync(modelReadyPath));
const cohort = tableFromIPC(fs.readFileSync(cohortPath));

const costColumns = ["hospital_drugs_adm_price", "proxy_lmdb_proxy_cost", "proxy_lpr_proxy_cost",
                     "proxy_primary_sector_proxy_cost"];
const header = ["group_id", "exposure_group", "index_person_id", "person_id", "year", "index_date", "exposure_date",
                "exposed", "unexposed", "diagnosis_group", "severity", "sex", "birth_date", "region", "family_id",
                "mother_id", "father_id", "cohabitation_group", "ethnicity_group", "parent_education_group",
                "parent_socio_group", ...costColumns];

const groups = new Map();
for (const c of cohort) groups.set(c.person_id, c);

const persons = [...new Set([...modelReady].map((r) => r.person_id))].sort();
const exposed = new Set([...modelReady].filter((r) => r.exposed).map((r) => r.person_id));
const taken = new Map();  // person -> keeps its family id
let unexposedSeen = 0;
for (const p of persons) {
  if (exposed.has(p) || unexposedSeen++ % 10 === 0) taken.set(p, taken.size % 7 !== 6);
}

const date = (ms) => (ms === null || ms === undefined ? "" : new Date(Number(ms)).toISOString().slice(0, 10));
const text = (v) => {
  if (v === null || v === undefined) return "";
  const s = String(v);
  return /[",\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
};
const lines = [header.join(",")];
let totalMismatch = 0;
for (const r of modelReady) {
  if (!taken.has(r.person_id)) continue;
  const c = groups.get(r.person_id);
  if (!c) throw new Error(`no cohort row for ${r.person_id}`);
  const costs = costColumns.map((k) => (r[k] === null ? "" : String(r[k])));
  const sum = costColumns.reduce((s, k) => s + (r[k] ?? 0), 0);
  if (Math.abs(sum - r.total_cost) > 1e-9 * Math.max(1, Math.abs(r.total_cost))) ++totalMismatch;
  lines.push([
    text(r.group_id), text(r.exposure_group), text(r.index_person_id), text(r.person_id), String(r.year),
    date(r.index_date), date(r.exposure_date), String(r.exposed), String(r.unexposed), text(r.diagnosis_group),
    text(r.severity), r.sex === null ? "" : String(r.sex), date(r.birth_date), text(r.region),
    taken.get(r.person_id) ? text(r.family_id) : "", text(r.mother_id), text(r.father_id),
    text(c.cohabitation_group), text(c.ethnicity_group), text(c.parent_education_group), text(c.parent_socio_group),
    ...costs,
  ].join(","));
}
if (totalMismatch > 0) throw new Error(`${totalMismatch} rows whose cost columns do not add up to total_cost`);
fs.writeFileSync(outPath, lines.join("\n") + "\n");
console.log(`${lines.length - 1} person-years of ${taken.size} children (${[...taken.keys()].filter((p) => exposed.has(p)).length} exposed)`);
