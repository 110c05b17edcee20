// quornell-native-images: hands the draft's chat images to the model under a permit per request.
// Descriptor 3 carries the image frame (4-byte big-endian metadata length, JSON metadata, bodies);
// descriptor 4 is the permit socket (40-byte request: 32 nonce bytes, 8-byte big-endian sequence; answer
// byte 1 grants, 0 acknowledges a give-up). Nothing here reads a file, a tool or the configuration.
import { createHash } from "node:crypto";
import { readSync, closeSync } from "node:fs";
import { Socket } from "node:net";

export const name = "quornell-native-images";

const MiB = 1024 * 1024;
const MAX_IMAGE = 20 * MiB;
const MAX_IMAGES = 50;
const MAX_PIXELS = 20000000;
const MAX_SIDE = 8192;
const MAX_META = 65536;
const MAX_BODY = 48 * MiB;
const TYPES = new Set(["image/png", "image/jpeg", "image/webp"]);
const ADMISSION = "quornell native image admission failed";
const REJECTED = "quornell native image permit rejected";
const CANCELLED = "quornell native image cancelled";

const b64len = (n) => 4 * Math.ceil(n / 3);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const fail = (text) => { throw new Error(text); };

function imageStore(base) {
  const images = new Map();
  const admitted = (id, bytes, type) => {
    const img = images.get(id);
    return img !== undefined && img.type === type && Buffer.compare(img.bytes, bytes) === 0;
  };
  return {
    ...base,
    add(img) { if (!images.has(img.id)) images.set(img.id, img); return images.get(img.id); },
    save(bytes, type) { const id = "sha256:" + sha256(bytes); if (!admitted(id, bytes, type)) fail(ADMISSION); return id; },
    validate(bytes, type) { return admitted("sha256:" + sha256(bytes), bytes, type); },
    read(id, target) {
      const img = images.get(id);
      if (img === undefined || "sha256:" + sha256(img.bytes) !== id) fail(ADMISSION);
      if (target && (target.width < img.width || target.height < img.height || target.bytes < img.bytes.length)) fail(ADMISSION);
      return img;
    },
    list() { return [...images.values()]; },
    clear() { for (const img of images.values()) img.bytes.fill(0); images.clear(); },
  };
}

function readFrame() {
  const chunks = [];
  let total = 0;
  try {
    for (;;) {
      const chunk = Buffer.alloc(65536);
      const n = readSync(3, chunk, 0, chunk.length, null);
      if (n === 0) break;
      total += n;
      chunks.push(chunk.subarray(0, n));
      if (total > MAX_IMAGE + MAX_META + 4) fail(ADMISSION);
    }
    return Buffer.concat(chunks);
  } finally {
    for (const c of chunks) c.fill(0);
    try { closeSync(3); } catch {}
  }
}

function admit(frame, store, decode) {
  if (frame.length < 4) fail(ADMISSION);
  const n = frame.readUInt32BE(0);
  if (n > MAX_META || n + 4 > frame.length) fail(ADMISSION);
  const meta = JSON.parse(frame.subarray(4, 4 + n).toString("utf8"));
  if (!Array.isArray(meta) || meta.length < 1 || meta.length > MAX_IMAGES) fail(ADMISSION);
  let offset = 4 + n, budget = 0;
  const parts = [];
  for (const item of meta) {
    const size = item.bytes;
    if (!Number.isInteger(size) || size < 1 || size > MAX_IMAGE || offset + size > frame.length) fail(ADMISSION);
    const body = Buffer.from(frame.subarray(offset, offset + size));
    offset += size;
    budget += b64len(size);
    if (budget > MAX_IMAGE || sha256(body) !== item.hash) fail(ADMISSION);
    const img = decode(body);
    try {
      if (img.format !== item.format || img.width !== item.width || img.height !== item.height) fail(ADMISSION);
      if (img.width > MAX_SIDE || img.height > MAX_SIDE || img.width * img.height > MAX_PIXELS) fail(ADMISSION);
      if (img.pages !== 1 || img.bitsPerChannel !== 8 || img.colorSpace !== "srgb") fail(ADMISSION);
    } finally {
      if (img.pixels) img.pixels.fill(0);
    }
    const type = "image/" + item.format;
    if (!TYPES.has(type)) fail(ADMISSION);
    const ref = typeof item.messageIdentityId === "string" ? [...item.messageIdentityId].length : 0;
    if (ref < 1 || ref > 512) fail(ADMISSION);
    const stored = store.add({ id: "sha256:" + item.hash, type, bytes: body, width: img.width, height: img.height });
    parts.push({ type: "text", text: "图片证据（消息引用：" + JSON.stringify(item.messageIdentityId) + "；quality_unknown/partial）" });
    parts.push({ type: "image", ref: { id: stored.id, mediaType: type, bytes: size, width: img.width, height: img.height }, encodedBytes: b64len(size) });
  }
  if (offset !== frame.length) fail(ADMISSION);
  return parts;
}

function permitGate(nonceHex) {
  const nonce = Buffer.from(nonceHex ?? "", "hex");
  let socket = null, sequence = 0;
  try { socket = new Socket({ fd: 4, readable: true, writable: true }); socket.on("error", () => {}); } catch { socket = null; }
  const ask = (seq) => new Promise((resolve, reject) => {
    if (socket === null || socket.destroyed || nonce.length !== 32) return reject(new Error(REJECTED));
    const request = Buffer.alloc(40);
    nonce.copy(request, 0);
    request.writeBigUInt64BE(BigInt(seq), 32);
    const done = (err, byte) => { socket.off("data", onData); socket.off("close", onClose); err ? reject(err) : resolve(byte); };
    const onData = (d) => done(null, d[0]);
    const onClose = () => done(new Error(REJECTED));
    socket.once("data", onData);
    socket.once("close", onClose);
    socket.write(request);
  });
  return {
    async permit() { sequence += 1; if ((await ask(sequence)) !== 1) fail(REJECTED); },
    async giveUp() { try { await ask(0); } catch {} },
    close() { if (socket) socket.destroy(); },
  };
}

function imageParts(body) {
  const found = [];
  for (const message of body.messages ?? []) {
    if (!Array.isArray(message.content)) continue;
    for (const part of message.content) {
      if (part?.type === "image" && part.source?.type === "base64") {
        found.push({ type: part.source.media_type, data: part.source.data });
      } else if (part?.type === "image_url") {
        const m = /^data:(image\/(?:png|jpeg|webp));base64,(.*)$/s.exec(part.image_url?.url ?? "");
        if (m) found.push({ type: m[1], data: m[2] });
      }
    }
  }
  return found;
}

function guardedFetch(realFetch, store, gate) {
  const base = new URL(process.env.QUORNELL_IMAGE_BASE ?? "");
  const basePath = base.pathname.replace(/\/$/, "") + "/";
  return async (input, init = {}) => {
    try {
      const images = store.list();
      if (images.length === 0) fail(ADMISSION);
      const target = new URL(input instanceof Request ? input.url : String(input));
      const text = init.body;
      if (typeof text !== "string" || Buffer.byteLength(text) > MAX_BODY) fail(ADMISSION);
      const body = JSON.parse(text);
      if (target.origin !== base.origin || !target.pathname.startsWith(basePath)) fail(ADMISSION);
      if (body.model !== process.env.QUORNELL_IMAGE_MODEL) fail(ADMISSION);
      const parts = imageParts(body);
      if (parts.length !== images.length || parts.length > MAX_IMAGES) fail(ADMISSION);
      let budget = 0;
      parts.forEach((part, i) => {
        const img = images[i];
        const bytes = Buffer.from(part.data, "base64");
        budget += part.data.length;
        if (part.type !== img.type || part.data.length !== b64len(img.bytes.length)) fail(ADMISSION);
        if (bytes.toString("base64") !== part.data || "sha256:" + sha256(bytes) !== img.id) fail(ADMISSION);
      });
      if (budget > MAX_IMAGE) fail(ADMISSION);
      await gate.permit();
    } catch (err) {
      await gate.giveUp();
      throw err;
    }
    return realFetch(input, { ...init, redirect: "error" });
  };
}

export function apply(ctx) {
  const store = imageStore(ctx.attachments?.base ?? {});
  ctx.on("dispose", () => store.clear());
  if (process.env.QUORNELL_NATIVE_IMAGES !== "1") return;
  const gate = permitGate(process.env.QUORNELL_IMAGE_NONCE);
  const realFetch = globalThis.fetch;
  globalThis.fetch = guardedFetch(realFetch, store, gate);
  ctx.on("dispose", () => { globalThis.fetch = realFetch; gate.close(); });
  let owner = null, parts = null;
  ctx.hook("pre-step", async (agent, decision) => {
    if (decision?.action !== "enter") return decision;
    if (decision.aborted) fail(CANCELLED);
    if (owner === null) owner = agent;
    if (owner !== agent) fail(ADMISSION);
    if (parts === null) {
      let frame = null;
      try {
        frame = readFrame();
        parts = ctx.attachments.admit(admit(frame, store, ctx.images.decode));
      } catch (err) {
        await gate.giveUp();
        throw new Error(ADMISSION, { cause: err });
      } finally {
        if (frame) frame.fill(0);
      }
    }
    const user = decision.messages?.find((m) => m.role === "user");
    if (!user) fail(ADMISSION);
    user.content = [...(Array.isArray(user.content) ? user.content : [{ type: "text", text: user.content }]), ...parts];
    return decision;
  });
}

// The functions above, for the plug-in's own tests; the command line uses only `name` and `apply`.
export const internals = { admit, imageStore, imageParts, guardedFetch, permitGate };
