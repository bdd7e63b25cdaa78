// The prematch steps: population/, vital/, lpr/ and costs/ hold one folder per register family;
// the ordered loader and the cost-component loader sit at the top of the component.
namespace ingest_flow {}
