// Makes the offline segmenter's model: npm's general 256 x 256 selfie segmentation model with the
// metadata the Tasks runtime needs to read its input (pixels normalised by mean 0 and std 255,
// that is to 0..1). The original model's bytes are kept as they are, aligned as they were, behind
// a new root table that names them and the added metadata.
// Usage: node scripts/selfie-model.mjs <selfie_segmentation.tflite> <selfie_segmenter.tflite>
import { readFileSync, writeFileSync } from "node:fs";
import * as flatbuffers from "flatbuffers";

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: selfie-model.mjs <selfie_segmentation.tflite> <selfie_segmenter.tflite>");
  process.exit(2);
}
const original = new Uint8Array(readFileSync(input));
const bb = new flatbuffers.ByteBuffer(original);
if (bb.__has_identifier("TFL3") === false) throw new Error(`${input} is not a TFLite model`);

// The original Model table's fields by slot: 0 version, 1 operator_codes, 2 subgraphs,
// 3 description, 4 buffers, 5 metadata_buffer, 6 metadata, 7 signature_defs.
const root = bb.readInt32(bb.position()) + bb.position();
function field(slot) {
  const o = bb.__offset(root, 4 + 2 * slot);
  return o ? root + o : 0;
}
function target(at) {
  return at + bb.readInt32(at); // where an offset field points, in the original's bytes
}
const version = field(0) ? bb.readUint32(field(0)) : 3;
const vectorOf = (slot) => (field(slot) ? target(field(slot)) : 0);
const elements = (vector) =>
  vector ? Array.from({ length: bb.readInt32(vector) }, (_, i) => target(vector + 4 + 4 * i)) : [];
const buffers = elements(vectorOf(4));
const metadata = elements(vectorOf(6));
for (const m of metadata) {
  const nameField = bb.__offset(m, 4);
  if (nameField && bb.__string(m + nameField) === "TFLITE_METADATA") {
    throw new Error(`${input} already has metadata`);
  }
}

// The metadata: one subgraph, its one input tensor normalised with mean 0 and std 255, an RGB
// picture.
function modelMetadata() {
  const b = new flatbuffers.Builder(256);
  const vectorOfFloats = (values) => {
    b.startVector(4, values.length, 4);
    for (let i = values.length - 1; i >= 0; i--) b.addFloat32(values[i]);
    return b.endVector();
  };
  const mean = vectorOfFloats([0]);
  const std = vectorOfFloats([255]);
  b.startObject(2); // NormalizationOptions
  b.addFieldOffset(0, mean, 0);
  b.addFieldOffset(1, std, 0);
  const normalization = b.endObject();
  b.startObject(2); // ProcessUnit
  b.addFieldInt8(0, 1, 0); // options_type: NormalizationOptions
  b.addFieldOffset(1, normalization, 0);
  const unit = b.endObject();
  b.startVector(4, 1, 4);
  b.addOffset(unit);
  const processUnits = b.endVector();
  b.startObject(2); // ImageProperties
  b.addFieldInt8(0, 1, 0); // color_space: RGB
  const image = b.endObject();
  b.startObject(3); // Content
  b.addFieldInt8(0, 2, 0); // content_properties_type: ImageProperties
  b.addFieldOffset(1, image, 0);
  const content = b.endObject();
  const tensorName = b.createString("image");
  b.startObject(7); // TensorMetadata
  b.addFieldOffset(0, tensorName, 0);
  b.addFieldOffset(3, content, 0);
  b.addFieldOffset(4, processUnits, 0);
  const tensor = b.endObject();
  b.startVector(4, 1, 4);
  b.addOffset(tensor);
  const inputs = b.endVector();
  b.startObject(10); // SubGraphMetadata
  b.addFieldOffset(2, inputs, 0);
  const subgraph = b.endObject();
  b.startVector(4, 1, 4);
  b.addOffset(subgraph);
  const subgraphs = b.endVector();
  const name = b.createString("selfie_segmenter");
  const parser = b.createString("1.0.0");
  b.startObject(8); // ModelMetadata
  b.addFieldOffset(0, name, 0);
  b.addFieldOffset(3, subgraphs, 0);
  b.addFieldOffset(7, parser, 0);
  b.finish(b.endObject(), "M001");
  return b.asUint8Array();
}

// Built back to front: the original bytes first (they end up last, 64-byte aligned as a byte
// vector's contents), then what points into them.
const ALIGN = 64;
const b = new flatbuffers.Builder(original.length + 4096);
b.startVector(1, original.length, ALIGN);
for (let i = original.length - 1; i >= 0; i--) b.addInt8(original[i]);
const originalVector = b.endVector();
// A position p of the original's bytes as a builder offset (measured from the buffer's end).
const at = (p) => originalVector - 4 - p;

const metaBytes = modelMetadata();
b.startVector(1, metaBytes.length, 16);
for (let i = metaBytes.length - 1; i >= 0; i--) b.addInt8(metaBytes[i]);
const metaData = b.endVector();
b.startObject(3); // Buffer
b.addFieldOffset(0, metaData, 0);
const metaBuffer = b.endObject();
const metaName = b.createString("TFLITE_METADATA");
b.startObject(2); // Metadata
b.addFieldOffset(0, metaName, 0);
b.addFieldInt32(1, buffers.length, 0);
const metaEntry = b.endObject();

b.startVector(4, buffers.length + 1, 4);
b.addOffset(metaBuffer);
for (let i = buffers.length - 1; i >= 0; i--) b.addOffset(at(buffers[i]));
const newBuffers = b.endVector();
b.startVector(4, metadata.length + 1, 4);
b.addOffset(metaEntry);
for (let i = metadata.length - 1; i >= 0; i--) b.addOffset(at(metadata[i]));
const newMetadata = b.endVector();

b.startObject(8);
b.addFieldInt32(0, version, 0);
for (const slot of [1, 2, 3, 5, 7]) {
  const v = vectorOf(slot);
  if (v) b.addFieldOffset(slot, at(v), 0);
}
b.addFieldOffset(4, newBuffers, 0);
b.addFieldOffset(6, newMetadata, 0);
b.finish(b.endObject(), "TFL3");
writeFileSync(output, b.asUint8Array());
