// records.js: keeping the device records of commands' answers from
// overwriting newer live ones. Runs on the page's one thread.

// Device ID to the number of live updates of its record so far. A
// command's answer carries the record as it was when the command ended;
// when the stream brought a record meanwhile, that one may be newer, and
// the stream brings every later change anyway, so the answer's record is
// dropped.
const deviceUpdates = {};

function noteDeviceUpdate(id) {
  deviceUpdates[id] = (deviceUpdates[id] || 0) + 1;
}

// The answer's device record put in place, unless the device's record
// was updated live since `seen` (its count when the request went out).
function putAnswerDevice(id, r, seen) {
  if (r && r.device && typeof r.device === "object" && (deviceUpdates[id] || 0) === seen) S.devices[id] = r.device;
}
