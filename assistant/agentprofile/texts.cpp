// The stored texts of the agent profile, kept byte for byte. The expected dump has so far been checked
// only against the test stand-in of the command line: regenerate it from the real command line's own
// --dump-config output (with the synthetic values of texts.h) before a release.
#include "assistant/agentprofile/texts.h"

namespace quornell::agentprofile {

// the rows every profile carries before the rendered ones
const std::string_view kStaticPatch = R"q(# Locked to DeepSeek Harness 0.2.2-rc.5, on base and headless.
# No built-in tools, network services, user instructions or session persistence.
- id: attachment-local
  disabled: true
- insert:
    - id: quornell-native-images
      name: ./native-images.mjs
- id: tool-plugin-manager
  disabled: true
- id: hmr
  disabled: true
- id: tool-working-directory
  disabled: true
- id: tool-bash
  disabled: true
- id: tool-pwsh
  disabled: true
- id: tool-jobs
  disabled: true
- id: tool-fs
  disabled: true
- id: tool-fs-search
  disabled: true
- id: tool-skill
  disabled: true
- id: tool-subagent-control
  disabled: true
- id: tool-subagent
  disabled: true
- id: tool-subagent-fork
  disabled: true
- id: tool-agent-team
  disabled: true
- id: tool-workflow
  disabled: true
- id: tool-todo
  disabled: true
- id: tool-goal
  disabled: true
- id: tool-web
  disabled: true
- id: skill
  disabled: true
- id: skill-filesystem
  disabled: true
- id: agent-team
  disabled: true
- id: subagent
  disabled: true
- id: subagent-spawn-in-process
  disabled: true
- id: subagent-fork-in-process
  disabled: true
- id: workflow-ptc
  disabled: true
- id: ptc-runtime
  disabled: true
- id: goal
  disabled: true
- id: goal-round-driver
  disabled: true
- id: command-goal
  disabled: true
- id: web
  disabled: true
- id: web-search-deepseek
  disabled: true
- id: web-deepseek-api
  disabled: true
- id: web-fetch-http
  disabled: true
- id: plan-mode
  disabled: true
- id: agent-instructions
  disabled: true
- id: otel
  disabled: true
- id: session-telemetry-otel
  disabled: true
- id: remote-access
  disabled: true
- id: typert-gateway
  disabled: true
- id: session-title-llm
  disabled: true
- id: llm-deepseek-account
  disabled: true
- id: llm-deepseek
  disabled: true
- id: mcp-resources
  disabled: true
- id: session-persistence-jsonl
  disabled: true
- id: session-query-sqlite
  disabled: true
- id: session-projection-cache
  disabled: true
- id: session-checkpoint-policy
  disabled: true
# Pinned besides the launcher's environment and command-line flags.
- id: sandbox-policy
  config:
    mode: read-only
    workspaceRoot: !!js process.cwd()
    additionalWritableRoots: []
- id: approval
  config:
    policy: never
# The command line replaces a row's config wholesale, so the base preset table is restated.
- id: permission
  config:
    defaultPreset: read-only
    presets:
      read-only:
        sandbox: read-only
        approval: ask
      workspace-write:
        sandbox: workspace-write
        approval: ask
      danger-full-access:
        sandbox: danger-full-access
        approval: never
)q";

// cordis.yml
const std::string_view kCordisYml = R"q(# dsh profile root — an empty entry list. The tree is composed as patches:
# each bundle in package.json's dsh.profile.bundles, then cordis.patch.yml, then any
# --patch overlays. Edit cordis.patch.yml, not this file.
[]
)q";

// package.json
const std::string_view kPackageJson = R"q({
  "name": "dsh-profile-quornell-agent",
  "private": true,
  "dependencies": {},
  "dsh": {"profile": {"bundles": ["@deepseek-ai/dsh-base", "@deepseek-ai/dsh-headless"]}}
}
)q";

// pnpm-workspace.yaml
const std::string_view kPnpmWorkspace = R"q(packages:
  - .

nodeLinker: hoisted
autoInstallPeers: false
)q";

// native-images.mjs, the image plug-in run inside the agent process
const std::string_view kNativeImagesPlugin = R"q(// quornell-native-images: hands the draft's chat images to the model under a permit per request.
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
)q";

// what the command line prints for --dump-config of this profile, with synthetic values in every dynamic place
const std::string_view kGoldenDump = R"q(# DeepSeek Harness 0.2.2-rc.5; actual --dump-config, synthetic dynamic values.
- id: runtime
  name: "@deepseek-ai/dsh-runtime"
- id: logger
  name: "@deepseek-ai/dsh-logger"
  config:
    level: warn
    stream: stderr
- id: clock
  name: "@deepseek-ai/dsh-clock"
  inject:
    - runtime
- id: id-generator
  name: "@deepseek-ai/dsh-id-generator"
- id: env
  name: "@deepseek-ai/dsh-env"
  config:
    allow:
      - QUORNELL_MODEL_KEY
      - QUORNELL_NATIVE_IMAGES
      - QUORNELL_IMAGE_NONCE
      - QUORNELL_IMAGE_BASE
      - QUORNELL_IMAGE_MODEL
- id: secrets-env
  name: "@deepseek-ai/dsh-secrets-env"
- id: config-loader
  name: "@deepseek-ai/dsh-config-loader"
- id: profile-loader
  name: "@deepseek-ai/dsh-profile-loader"
- id: event-bus
  name: "@deepseek-ai/dsh-event-bus"
- id: abort-controller
  name: "@deepseek-ai/dsh-abort-controller"
- id: signals
  name: "@deepseek-ai/dsh-signals"
  disabled: !!js process.platform === "win32"
- id: hmr
  name: "@deepseek-ai/dsh-hmr"
  disabled: true
- id: otel
  name: "@deepseek-ai/dsh-otel"
  disabled: true
- id: session-telemetry-otel
  name: "@deepseek-ai/dsh-session-telemetry-otel"
  disabled: true
- id: session
  name: "@deepseek-ai/dsh-session"
  inject:
    - event-bus
    - clock
    - id-generator
- id: session-memory
  name: "@deepseek-ai/dsh-session-memory"
  config:
    maxTurns: 1
- id: session-persistence-jsonl
  name: "@deepseek-ai/dsh-session-persistence-jsonl"
  disabled: true
- id: session-query-sqlite
  name: "@deepseek-ai/dsh-session-query-sqlite"
  disabled: true
- id: session-projection-cache
  name: "@deepseek-ai/dsh-session-projection-cache"
  disabled: true
- id: session-checkpoint-policy
  name: "@deepseek-ai/dsh-session-checkpoint-policy"
  disabled: true
- id: session-title-llm
  name: "@deepseek-ai/dsh-session-title-llm"
  disabled: true
- id: turn-runner
  name: "@deepseek-ai/dsh-turn-runner"
  config:
    maxSteps: 64
  inject:
    - session
    - agent
- id: agent
  name: "@deepseek-ai/dsh-agent"
- id: agent-loop
  name: "@deepseek-ai/dsh-agent-loop"
  inject:
    - step-driver
    - pre-step-hook
- id: step-driver
  name: "@deepseek-ai/dsh-step-driver"
- id: pre-step-hook
  name: "@deepseek-ai/dsh-pre-step-hook"
- id: prompt-builder
  name: "@deepseek-ai/dsh-prompt-builder"
- id: prompt-content
  name: "@deepseek-ai/dsh-prompt-content"
  inject:
    - attachment-store
- id: agent-instructions
  name: "@deepseek-ai/dsh-agent-instructions"
  disabled: true
- id: attachment-store
  name: "@deepseek-ai/dsh-attachment-store"
- id: attachment-local
  name: "@deepseek-ai/dsh-attachment-local"
  disabled: true
- id: tool-registry
  name: "@deepseek-ai/dsh-tool-registry"
- id: tool-dispatch
  name: "@deepseek-ai/dsh-tool-dispatch"
- id: tool-policy
  name: "@deepseek-ai/dsh-tool-policy"
  config:
    unknownTool: deny
- id: tool-result-limits
  name: "@deepseek-ai/dsh-tool-result-limits"
  config:
    maxResultBytes: 1048576
    truncate: false
- id: tool-plugin-manager
  name: "@deepseek-ai/dsh-tool-plugin-manager"
  disabled: true
- id: tool-working-directory
  name: "@deepseek-ai/dsh-tool-working-directory"
  disabled: true
- id: tool-bash
  name: "@deepseek-ai/dsh-tool-bash"
  disabled: true
- id: tool-pwsh
  name: "@deepseek-ai/dsh-tool-pwsh"
  disabled: true
- id: tool-jobs
  name: "@deepseek-ai/dsh-tool-jobs"
  disabled: true
- id: tool-fs
  name: "@deepseek-ai/dsh-tool-fs"
  disabled: true
- id: tool-fs-search
  name: "@deepseek-ai/dsh-tool-fs-search"
  disabled: true
- id: tool-skill
  name: "@deepseek-ai/dsh-tool-skill"
  disabled: true
- id: tool-subagent-control
  name: "@deepseek-ai/dsh-tool-subagent-control"
  disabled: true
- id: tool-subagent
  name: "@deepseek-ai/dsh-tool-subagent"
  disabled: true
- id: tool-subagent-fork
  name: "@deepseek-ai/dsh-tool-subagent-fork"
  disabled: true
- id: tool-agent-team
  name: "@deepseek-ai/dsh-tool-agent-team"
  disabled: true
- id: tool-workflow
  name: "@deepseek-ai/dsh-tool-workflow"
  disabled: true
- id: tool-todo
  name: "@deepseek-ai/dsh-tool-todo"
  disabled: true
- id: tool-goal
  name: "@deepseek-ai/dsh-tool-goal"
  disabled: true
- id: tool-web
  name: "@deepseek-ai/dsh-tool-web"
  disabled: true
- id: skill
  name: "@deepseek-ai/dsh-skill"
  disabled: true
- id: skill-filesystem
  name: "@deepseek-ai/dsh-skill-filesystem"
  disabled: true
- id: agent-team
  name: "@deepseek-ai/dsh-agent-team"
  disabled: true
- id: subagent
  name: "@deepseek-ai/dsh-subagent"
  disabled: true
- id: subagent-spawn-in-process
  name: "@deepseek-ai/dsh-subagent-spawn-in-process"
  disabled: true
- id: subagent-fork-in-process
  name: "@deepseek-ai/dsh-subagent-fork-in-process"
  disabled: true
- id: workflow-ptc
  name: "@deepseek-ai/dsh-workflow-ptc"
  disabled: true
- id: ptc-runtime
  name: "@deepseek-ai/dsh-ptc-runtime"
  disabled: true
- id: goal
  name: "@deepseek-ai/dsh-goal"
  disabled: true
- id: goal-round-driver
  name: "@deepseek-ai/dsh-goal-round-driver"
  disabled: true
- id: command-goal
  name: "@deepseek-ai/dsh-command-goal"
  disabled: true
- id: plan-mode
  name: "@deepseek-ai/dsh-plan-mode"
  disabled: true
- id: web
  name: "@deepseek-ai/dsh-web"
  disabled: true
- id: web-search-deepseek
  name: "@deepseek-ai/dsh-web-search-deepseek"
  disabled: true
- id: web-deepseek-api
  name: "@deepseek-ai/dsh-web-deepseek-api"
  disabled: true
- id: web-fetch-http
  name: "@deepseek-ai/dsh-web-fetch-http"
  disabled: true
- id: mcp
  name: "@deepseek-ai/dsh-mcp"
- id: mcp-client-manager
  name: "@deepseek-ai/dsh-mcp-client-manager"
  inject:
    - mcp
    - tool-registry
- id: mcp-resources
  name: "@deepseek-ai/dsh-mcp-resources"
  disabled: true
- id: llm-router
  name: "@deepseek-ai/dsh-llm-router"
  inject:
    - llm-retry
    - llm-usage
- id: llm-retry
  name: "@deepseek-ai/dsh-llm-retry"
  config:
    maxRetries: 2
    baseDelayMs: 500
- id: llm-usage
  name: "@deepseek-ai/dsh-llm-usage"
- id: llm-deepseek-account
  name: "@deepseek-ai/dsh-llm-deepseek-account"
  disabled: true
- id: llm-deepseek
  name: "@deepseek-ai/dsh-llm-deepseek"
  disabled: true
- id: llm-pi-ai
  name: "@deepseek-ai/dsh-llm-pi-ai"
  disabled: false
  config:
    providers:
      quornell:
        displayName: quornell
        apiKeyEnv: QUORNELL_MODEL_KEY
        api: openai-completions
        baseURL: https://synthetic.invalid/v1
        models:
          - id: synthetic-model
            contextWindow: 128000
            input:
              - text
              - image
        maxRequestImageBytes: 20971520
        maxRequestImages: 50
        requestImagePixelBudget: 20000000
        requestImageMaxBytes: 20971520
        retryPolicy:
          mode: normal
          maxRetries: 0
- id: agent-default-model
  name: "@deepseek-ai/dsh-agent-default-model"
  config:
    provider: quornell
    model: synthetic-model
- id: token-counter
  name: "@deepseek-ai/dsh-token-counter"
- id: context-window
  name: "@deepseek-ai/dsh-context-window"
  config:
    reserveTokens: 4096
- id: compaction
  name: "@deepseek-ai/dsh-compaction"
  disabled: !!js process.env.DSH_COMPACTION !== "1"
- id: http-client
  name: "@deepseek-ai/dsh-http-client"
  config:
    timeoutMs: 120000
- id: fetch
  name: "@deepseek-ai/dsh-fetch"
- id: schema-validator
  name: "@deepseek-ai/dsh-schema-validator"
- id: json-repair
  name: "@deepseek-ai/dsh-json-repair"
- id: markdown
  name: "@deepseek-ai/dsh-markdown"
- id: hooks
  name: "@deepseek-ai/dsh-hooks"
- id: sandbox-policy
  name: "@deepseek-ai/dsh-sandbox-policy"
  config:
    mode: read-only
    workspaceRoot: !!js process.cwd()
    additionalWritableRoots: []
- id: approval
  name: "@deepseek-ai/dsh-approval"
  config:
    policy: never
- id: permission
  name: "@deepseek-ai/dsh-permission"
  config:
    defaultPreset: read-only
    presets:
      read-only:
        sandbox: read-only
        approval: ask
      workspace-write:
        sandbox: workspace-write
        approval: ask
      danger-full-access:
        sandbox: danger-full-access
        approval: never
- id: final-answer
  name: "@deepseek-ai/dsh-final-answer"
- id: remote-access
  name: "@deepseek-ai/dsh-remote-access"
  disabled: true
- id: typert-gateway
  name: "@deepseek-ai/dsh-typert-gateway"
  disabled: true
- id: headless
  name: "@deepseek-ai/dsh-headless"
- id: headless-runner
  name: "@deepseek-ai/dsh-headless-runner"
- id: headless-events
  name: "@deepseek-ai/dsh-headless-events"
  config:
    format: jsonl
- id: cli
  name: "@deepseek-ai/dsh-cli"
- id: cli-args
  name: "@deepseek-ai/dsh-cli-args"
- id: cli-stdin
  name: "@deepseek-ai/dsh-cli-stdin"
- id: cli-json-output
  name: "@deepseek-ai/dsh-cli-json-output"
  inject:
    - headless-events
- id: exit-codes
  name: "@deepseek-ai/dsh-exit-codes"
  config:
    error: 1
    canceled: 130
- id: i18n
  name: "@deepseek-ai/dsh-i18n"
  config:
    locale: en
- id: quornell-native-images
  name: file:///quornell-test/profiles/quornell-agent/native-images.mjs
- id: mcp-quornell
  name: "@deepseek-ai/dsh-mcp-client"
  config:
    serverName: quornell
    transport: stdio
    env: {}
    command: /quornell-test/bin/quornell-mcp
    args:
      - "--root"
      - /quornell-test/data
    failOnStartupError: true
    startupTimeoutMs: 30000
    toolCallTimeoutMs: 20000
)q";

}  // namespace quornell::agentprofile
