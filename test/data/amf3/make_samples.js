// Writes the AMF3 samples of this folder with two encoders from the npm
// registry, and beside each one the tree that the values given to the
// encoder must decode to (VornAnalyserAMF -3 renders it the same way).
//
//   mkdir -p /tmp/amf3enc && cd /tmp/amf3enc &&
//     npm install amf3-ts@1.1.0 @astronautlabs/amf@0.0.6 reflect-metadata
//   NODE_PATH=/tmp/amf3enc/node_modules node make_samples.js
//
// amf3-ts writes integers, doubles, strings and member keys with
// references, arrays, dynamic objects with traits references, object
// references, ByteArrays, dates, vectors and dictionaries.
// Its class-aliased objects are left out: it writes sealed names between
// the values, which no other AMF3 reader takes. @astronautlabs/amf writes
// sealed (and typed) objects and XML.
require('reflect-metadata');
const fs = require('fs');
const path = require('path');
const { AMF3, Stream } = require('amf3-ts');
const A = require('@astronautlabs/amf').AMF3;

const samples = [];
// bytes: the encoder's output; tree: the lines below the root, one level of
// indent (two spaces) per nesting level, as given to the encoder. Text
// lines are UTF-8, as the encoders write strings; a Buffer line is raw.
function sample(name, bytes, tree) {
  samples.push({ name, bytes: Buffer.concat(bytes.map(b => Buffer.from(b))), tree });
}
const ts = v => AMF3.stringify(v);
const as = v => v.serialize();

sample('integers', [0, 1, 127, 128, 16383, 16384, 2097151, 2097152, 268435455, -1, -268435456].map(ts), [
  'Integer  0', 'Integer  1', 'Integer  127', 'Integer  128', 'Integer  16383', 'Integer  16384',
  'Integer  2097151', 'Integer  2097152', 'Integer  268435455',
  // The encoder keeps the low 29 bits; they are read back unsigned.
  'Integer  536870911', 'Integer  268435456',
]);

sample('doubles', [0.5, 1e6 + 0.5, -3.25, 268435456, 1e300, Infinity, -Infinity, NaN, 5e-324].map(ts), [
  'Double  0.5', 'Double  1e+06', 'Double  -3.25', 'Double  2.68435e+08', 'Double  1e+300',
  'Double  inf', 'Double  -inf', 'Double  nan', 'Double  4.94066e-324',
]);

// One array, so that all strings share one table: "" is never entered.
sample('strings', [ts(['abc', 'abc', '', 'd\u00e9j\u00e0', 'abc', 'd\u00e9j\u00e0', 'x'])], [
  'Array  ',
  '  String arrVal abc', '  String arrVal REF1', '  String arrVal ', '  String arrVal d\u00e9j\u00e0',
  '  String arrVal REF1', '  String arrVal REF2', '  String arrVal x',
]);

const mixed = Object.assign([], [1, 'two', null], { key: 'value', other: true });
const assoc = Object.assign([], { a: 1, b: false });
sample('arrays', [ts([1, 2, [3, undefined]]), ts(assoc), ts(mixed), ts([])], [
  'Array  ', '  Integer arrVal 1', '  Integer arrVal 2', '  Array arrVal ', '    Integer arrVal 3',
  '    Undefined arrVal ',
  'Array  ', '  Integer a 1', '  False b ',
  'Array  ', '  String key value', '  True other ', '  Integer arrVal 1', '  String arrVal two',
  '  Null arrVal ',
  'Array  ',
]);

// Keys met before come as references; the second anonymous object reuses
// the first one's traits.
sample('objects', [ts({ a: 1, b: 'x', c: { a: 2, b: 'y' }, list: [{ b: 'x' }, { d: 4.5 }] })], [
  'Object  ', '  Integer a 1', '  String b x', '  Object c ', '    Integer a 2', '    String b y',
  '  Array list ', '    Object arrVal ', '      String b REF3', '    Object arrVal ',
  '      Double d 4.5',
]);

const root = { name: 'root' };
const child = { up: root, when: new Date(86400000) };
root.self = root;
root.child = child;
root.again = child;
root.dates = [child.when, child.when];
sample('graph', [ts(root)], [
  'Object  ', '  String name root', '  Object self REF1', '  Object child ', '    Object up REF1',
  '    Date when 8.64e+07', '  Object again REF2', '  Array dates ', '    Date arrVal REF3',
  '    Date arrVal REF3',
]);

const bytes = new Stream([0x00, 0x41, 0xff, 0x00, 0x0a, 0xfe]);
sample('bytes', [ts({ data: bytes, same: bytes, empty: new Stream([]) })], [
  'Object  ', Buffer.from('  ByteArray data \u0000A\u00ff\u0000\n\u00fe', 'latin1'),
  '  ByteArray same REF2',
  '  ByteArray empty ',
]);

sample('dates', [ts(new Date(0)), ts(new Date(1600000000123)), ts(new Date(-86400000))], [
  'Date  0', 'Date  1.6e+12', 'Date  -8.64e+07',
]);

// Vectors and dictionaries are not decoded: the decode ends at them.
sample('vector_int', [ts({ before: 1, v: new Int32Array([1, 2]) })], [
  'Object  ', '  Integer before 1', '  Quorvex Container error ',
]);
sample('vector_uint', [ts(new Uint32Array([7]))], ['Quorvex Container error ']);
sample('vector_double', [ts(new Float64Array([0.5]))], ['Quorvex Container error ']);
sample('vector_object', [ts([true, new Set(['a', 1])])], [
  'Array  ', '  True arrVal ', '  Quorvex Container error ',
]);
sample('dictionary', [ts(new Map([['k', 'v']]))], ['Quorvex Container error ']);

// Sealed members are read and dropped; a dynamic one after them is kept.
const sealed = A.Value.object({ name: 'Daan', age: 18, inner: { x: 'a' } });
const typed = A.Value.object({ id: 7 });
typed.traits.className = new A.StringOrReference().with({ value: 'com.example.Person' });
sample('sealed', [as(sealed), as(typed), as(A.Value.object({}))], [
  'Object  ', 'Object  ', 'Object  ',
]);

sample('xml', [as(A.Value.xml('<a b="1">t</a>')), as(A.Value.xmlDocument('<doc/>')),
               as(A.Value.xml(''))], [
  'XML  <a b="1">t</a>', 'XML Doc  <doc/>', 'XML  ',
]);

// Whole messages as applications send them, for the benchmark and the
// fuzzer: records that share traits, keys and repeated strings, nested
// arrays and dates. Their trees are checked for having no error node.
const messages = [];
const names = ['Ada', 'Brook', 'Cyd', 'Dana', 'Eli', 'Fern', 'Gus', 'Hal'];
const rows = [];
for (let k = 0; k < 24; k++) {
  rows.push({ id: 1000 + k * 37, name: names[k % names.length], score: k * 1.25 + 0.5,
              active: k % 3 !== 0, tags: ['user', k % 2 ? 'odd' : 'even'],
              joined: new Date(1500000000000 + k * 86400000), note: k % 5 ? null : 'first of five' });
}
messages.push({ name: 'rpc_result',
                bytes: [ts({ status: 'ok', code: 200, page: { index: 0, size: 24, total: 1210 },
                             rows })] });
messages.push({ name: 'stream_metadata',
                bytes: [ts('onMetaData'), ts({ duration: 596.458, width: 1280, height: 720,
                        videocodecid: 'avc1', audiocodecid: 'mp4a', framerate: 29.97,
                        audiosamplerate: 48000, stereo: true, encoder: 'Lavf58.29.100',
                        keyframes: { times: [0, 2.002, 4.004, 6.006, 8.008, 10.01],
                                     filepositions: [1421, 98231, 190331, 281202, 377120, 470011] } })] });
const chat = [];
for (let k = 0; k < 16; k++) {
  chat.push({ from: names[k % 4], to: 'room:lobby', text: 'message number ' + k,
              at: new Date(1600000000000 + k * 1500), seq: k });
}
// Remoting calls and their acknowledgements as anonymous objects, and one
// as the sealed typed object a Flash client sends (its members are dropped).
const uuid = k => `${(0x1a2b3c4d + k * 7919).toString(16).toUpperCase()}-0C1D-4E5F-8A9B-` +
    `${(0xc0ffee123456 + k * 104729).toString(16).toUpperCase()}`;
for (let k = 0; k < 3; k++) {
  messages.push({ name: 'remoting_call_' + k, bytes: [ts({
    operation: 'getCustomers', destination: 'customerService', source: null,
    messageId: uuid(k), clientId: uuid(100 + k), timestamp: 0, timeToLive: 0,
    headers: { DSId: uuid(200), DSEndpoint: 'my-amf', DSRequestTimeout: 30 },
    body: [{ region: 'north', limit: 50, since: new Date(1700000000000 + k) }, 'full'] })] });
  messages.push({ name: 'remoting_ack_' + k, bytes: [ts({
    correlationId: uuid(k), messageId: uuid(300 + k), clientId: uuid(100 + k),
    destination: 'customerService', timestamp: 1700000000123 + k, timeToLive: 0,
    headers: { DSId: uuid(200) }, body: rows.slice(0, 4 + 2 * k) })] });
}
const sealedCall = A.Value.object({ operation: 'getCustomers', destination: 'customerService',
                                    messageId: uuid(9), clientId: uuid(10), timestamp: 0,
                                    timeToLive: 0, headers: { DSId: uuid(200) } });
sealedCall.traits.className =
    new A.StringOrReference().with({ value: 'flex.messaging.messages.RemotingMessage' });
messages.push({ name: 'remoting_sealed', bytes: [as(sealedCall)] });
messages.push({ name: 'chat_batch', bytes: [ts({ type: 'batch', room: 'room:lobby', items: chat })] });

const dir = __dirname;
fs.mkdirSync(path.join(dir, 'messages'), { recursive: true });
for (const m of messages) {
  fs.writeFileSync(path.join(dir, 'messages', m.name + '.amf3'),
                   Buffer.concat(m.bytes.map(b => Buffer.from(b))));
}
for (const s of samples) {
  fs.writeFileSync(path.join(dir, s.name + '.amf3'), s.bytes);
  const lines = ['Quorvex Container returned '].concat(s.tree)
      .map((l, k) => Buffer.concat([Buffer.from(k ? '  ' : ''), Buffer.from(l), Buffer.from('\n')]));
  fs.writeFileSync(path.join(dir, s.name + '.expected'), Buffer.concat(lines));
  console.log(s.name, s.bytes.toString('hex'));
}
