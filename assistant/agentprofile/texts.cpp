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

// native-images.mjs is generated from the file of that name beside this one (native_images.cpp).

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
