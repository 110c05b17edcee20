// Tests of the image plug-in with Node's own test runner: frame admission against a stub decoder, the
// image store, and the guarded fetch with a stub permit gate.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";

import { internals, name } from "./native-images.mjs";

const { admit, imageStore, guardedFetch } = internals;
const sha256 = (b) => createHash("sha256").update(b).digest("hex");

const PNG = Buffer.from("fake-png-body-12");  // 16 bytes: its base64 ends in padding
const JPEG = Buffer.from("fake-jpeg-body-22");

// What the stub decoder reports for each body; a test changes one field to make a bad image.
function decoded(overrides = {}) {
  return (body) => ({ format: body === undefined ? "png" : body.equals(JPEG) ? "jpeg" : "png", width: 4, height: 3,
                      pages: 1, bitsPerChannel: 8, colorSpace: "srgb", pixels: new Uint8Array(48).fill(7),
                      ...overrides });
}

function item(body, format, extra = {}) {
  return { hash: sha256(body), bytes: body.length, width: 4, height: 3, format, parentDigest: "",
           messageIdentityId: "msg-" + format, ...extra };
}

function frameOf(items, bodies, trailing = Buffer.alloc(0)) {
  const meta = Buffer.from(JSON.stringify(items));
  const len = Buffer.alloc(4);
  len.writeUInt32BE(meta.length);
  return Buffer.concat([len, meta, ...bodies, trailing]);
}

test("the plug-in is named as the profile loads it", () => {
  assert.equal(name, "quornell-native-images");
});

test("a frame of two images becomes text and image parts in order", () => {
  const store = imageStore({});
  const parts = admit(frameOf([item(PNG, "png"), item(JPEG, "jpeg")], [PNG, JPEG]), store, decoded());
  assert.equal(parts.length, 4);
  assert.deepEqual(parts[0], { type: "text", text: "图片证据（消息引用：\"msg-png\"；quality_unknown/partial）" });
  assert.deepEqual(parts[1].ref, { id: "sha256:" + sha256(PNG), mediaType: "image/png", bytes: PNG.length, width: 4, height: 3 });
  assert.equal(parts[1].encodedBytes, 4 * Math.ceil(PNG.length / 3));
  assert.equal(parts[3].ref.mediaType, "image/jpeg");
  assert.equal(store.list().length, 2);
});

test("frames and images that do not match their metadata are refused", () => {
  const cases = [
    ["trailing bytes", frameOf([item(PNG, "png")], [PNG], Buffer.from("x")), decoded()],
    ["width mismatch", frameOf([item(PNG, "png")], [PNG]), decoded({ width: 5 })],
    ["16-bit PNG", frameOf([item(PNG, "png")], [PNG]), decoded({ bitsPerChannel: 16 })],
    ["CMYK JPEG", frameOf([item(JPEG, "jpeg")], [JPEG]), decoded({ colorSpace: "cmyk" })],
    ["two pages", frameOf([item(PNG, "png")], [PNG]), decoded({ pages: 2 })],
    ["other format", frameOf([item(PNG, "webp")], [PNG]), decoded()],
    ["hash off", frameOf([item(PNG, "png", { hash: sha256(JPEG) })], [PNG]), decoded()],
    ["body cut short", frameOf([item(PNG, "png", { bytes: PNG.length + 1 })], [PNG]), decoded()],
    ["no images", frameOf([], []), decoded()],
    ["empty message reference", frameOf([item(PNG, "png", { messageIdentityId: "" })], [PNG]), decoded()],
    ["shorter than a length", Buffer.from([0, 0]), decoded()],
  ];
  for (const [what, frame, decode] of cases) {
    assert.throws(() => admit(frame, imageStore({}), decode), undefined, what);
  }
  assert.throws(() => admit(frameOf([item(PNG, "png")], [PNG]), imageStore({}), () => { throw new Error("bad"); }));
});

test("the decoded pixels are zero-filled", () => {
  const pixels = new Uint8Array(12).fill(9);
  admit(frameOf([item(PNG, "png")], [PNG]), imageStore({}), () => ({ ...decoded()(PNG), pixels }));
  assert.ok(pixels.every((b) => b === 0));
});

test("the store admits only its own images and zero-fills them when cleared", () => {
  const store = imageStore({});
  const parts = admit(frameOf([item(PNG, "png")], [PNG]), store, decoded());
  const id = parts[1].ref.id;
  assert.equal(store.save(Buffer.from(PNG), "image/png"), id);
  assert.throws(() => store.save(Buffer.from(PNG), "image/jpeg"));
  assert.equal(store.validate(Buffer.from("other"), "image/png"), false);
  assert.throws(() => store.read(id, { width: 3, height: 3, bytes: 1 << 20 }));
  const img = store.read(id, { width: 4, height: 3, bytes: 1 << 20 });
  store.clear();
  assert.ok(img.bytes.every((b) => b === 0));
  assert.equal(store.list().length, 0);
});

// A store with one admitted PNG and a fetch guarded for base and model.
function guarded() {
  process.env.QUORNELL_IMAGE_BASE = "https://api.example.com/v1/";
  process.env.QUORNELL_IMAGE_MODEL = "model-x";
  const store = imageStore({});
  admit(frameOf([item(PNG, "png")], [PNG]), store, decoded());
  const gate = { asked: 0, gaveUp: 0, async permit() { this.asked += 1; }, async giveUp() { this.gaveUp += 1; } };
  const sent = [];
  const fetch = guardedFetch(async (input, init) => { sent.push({ input, init }); return "response"; }, store, gate);
  return { fetch, gate, sent };
}

const request = (data, model = "model-x") => JSON.stringify({
  model,
  messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: "data:image/png;base64," + data } }] }],
});

test("a matching request is sent after its permit, with redirects refused", async () => {
  const { fetch, gate, sent } = guarded();
  const answer = await fetch("https://api.example.com/v1/chat/completions", { method: "POST", body: request(PNG.toString("base64")) });
  assert.equal(answer, "response");
  assert.equal(gate.asked, 1);
  assert.equal(sent[0].init.redirect, "error");
});

test("requests elsewhere, for another model or with altered images give up without a permit", async () => {
  const good = PNG.toString("base64");
  // The same bytes with a non-zero padding bit: decodes alike but is not the canonical text.
  const last = good.replace(/=+$/, "").slice(-1);
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const nonCanonical = good.replace(/.(=+)$/, alphabet[alphabet.indexOf(last) + 1] + "$1");
  assert.notEqual(nonCanonical, good);
  const cases = [
    ["another origin", "https://evil.example.com/v1/chat/completions", request(good)],
    ["outside the base path", "https://api.example.com/v2/chat/completions", request(good)],
    ["another model", "https://api.example.com/v1/chat/completions", request(good, "model-y")],
    ["non-canonical base64", "https://api.example.com/v1/chat/completions", request(nonCanonical)],
    ["another image", "https://api.example.com/v1/chat/completions", request(JPEG.toString("base64"))],
    ["not JSON", "https://api.example.com/v1/chat/completions", "{"],
  ];
  for (const [what, url, body] of cases) {
    const { fetch, gate, sent } = guarded();
    await assert.rejects(fetch(url, { method: "POST", body }), undefined, what);
    assert.equal(gate.asked, 0, what);
    assert.equal(gate.gaveUp, 1, what);
    assert.equal(sent.length, 0, what);
  }
});

// The plug-in inside a process of its own with descriptors 3 (frame) and 4 (permit socket), as the agent
// process has them: the pre-step hook appends the parts, and a model request waits for its permit.
const CHILD = `
const plugin = await import(process.env.PLUGIN);
const hooks = {}, disposers = [];
const sent = [];
globalThis.fetch = async (input, init) => { sent.push(init.redirect); return "ok"; };
const ctx = {
  attachments: { base: {}, admit: (parts) => parts },
  images: { decode: () => ({ format: "png", width: 4, height: 3, pages: 1, bitsPerChannel: 8, colorSpace: "srgb" }) },
  on: (event, fn) => { if (event === "dispose") disposers.push(fn); },
  hook: (name, fn) => { hooks[name] = fn; },
};
plugin.apply(ctx);
const decision = await hooks["pre-step"]("agent-1", { action: "enter", messages: [{ role: "user", content: "hi" }] });
const image = decision.messages[0].content.find((p) => p.type === "image");
const body = JSON.stringify({ model: "model-x", messages: [{ role: "user", content: [
  { type: "image_url", image_url: { url: "data:image/png;base64," + process.env.IMAGE } }] }] });
const answer = await globalThis.fetch("https://api.example.com/v1/chat/completions", { method: "POST", body });
for (const fn of disposers) fn();
console.log(JSON.stringify({ parts: decision.messages[0].content.length, id: image.ref.id, answer, sent }));
`;

test("apply hands the frame to the first step and asks a permit before the request", async () => {
  const { spawn } = await import("node:child_process");
  const nonce = Buffer.alloc(32, 7);
  const child = spawn(process.execPath, ["--input-type=module", "-e", CHILD], {
    stdio: ["ignore", "pipe", "inherit", "pipe", "pipe"],
    env: { PLUGIN: new URL("./native-images.mjs", import.meta.url).href, IMAGE: PNG.toString("base64"),
           QUORNELL_NATIVE_IMAGES: "1", QUORNELL_IMAGE_NONCE: nonce.toString("hex"),
           QUORNELL_IMAGE_BASE: "https://api.example.com/v1", QUORNELL_IMAGE_MODEL: "model-x" },
  });
  child.stdio[3].end(frameOf([item(PNG, "png")], [PNG]));
  const requests = [];
  child.stdio[4].on("data", (d) => {
    requests.push(Buffer.from(d));
    child.stdio[4].write(Buffer.from([1]));
  });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  const code = await new Promise((resolve) => child.on("close", resolve));
  assert.equal(code, 0);
  const got = JSON.parse(out);
  assert.deepEqual(got, { parts: 3, id: "sha256:" + sha256(PNG), answer: "ok", sent: ["error"] });
  const request = Buffer.concat(requests);
  assert.equal(request.length, 40);
  assert.ok(request.subarray(0, 32).equals(nonce));
  assert.equal(request.readBigUInt64BE(32), 1n);
});
