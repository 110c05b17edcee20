import { describe, expect, it } from "vitest";
import { MODEL_PRESETS, nameRecognitionRisk, nameRisks, presetFor, recommendModel, validVoiceAddress, voicePresetFor } from "../../src/reply/models";

describe("model recommendation", () => {
  it.each([
    ["only embedding and speech models keep the whole list", ["text-embedding-3", "whisper-1", "tts-1"], "", "text-embedding-3"],
    ["the default model wins inside the first group", ["qwen-flash", "qwen-turbo-latest", "qwen3-flash-2025"], "qwen-flash", "qwen-flash"],
    ["the last name in numeric order, the shorter on a tie", ["glm-4-flash", "glm-4.5-flash", "glm-10-flash"], "other", "glm-10-flash"],
    ["flash before mini", ["gpt-4o-mini", "gemini-2.5-flash"], "", "gemini-2.5-flash"],
    ["mini is a word, not a part of a name", ["gemini-pro", "minimax-pro", "gpt-4o-mini"], "", "gpt-4o-mini"],
    ["chat after the small-model group", ["deepseek-chat", "deepseek-reasoner"], "", "deepseek-chat"],
    ["non-chat models are dropped before grouping", ["whisper-turbo", "gpt-4.1"], "gpt-4.1", "gpt-4.1"],
    ["no group: the listed default", ["big-model", "other-model"], "other-model", "other-model"],
    ["no group and no listed default: the first name", ["big-model", "other-model"], "absent", "big-model"],
  ])("%s", (_name, models, fallback, want) => {
    expect(recommendModel(models, fallback)).toBe(want);
  });
});

describe("preset by address", () => {
  it.each([
    ["a preset's address", { baseURL: "https://api.deepseek.com/v1", kind: "openai-compatible" }, "deepseek"],
    ["a trailing slash is ignored", { baseURL: "https://api.openai.com/v1/", kind: "openai-compatible" }, "openai"],
    ["the kind must match too", { baseURL: "https://api.openai.com/v1", kind: "anthropic-compatible" }, "custom"],
    ["an unknown address", { baseURL: "https://llm.example.net/v1", kind: "openai-compatible" }, "custom"],
    ["no address", { baseURL: "", kind: "openai-compatible" }, MODEL_PRESETS[0].id],
  ])("%s", (_name, provider, want) => {
    expect(presetFor(provider).id).toBe(want);
  });

  it.each([
    ["https://open.bigmodel.cn/api/paas/v4/", "zhipu"],
    ["HTTPS://API.GROQ.COM/openai/v1", "groq"],
    ["https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "qwen"],
    ["https://asr.example.net", "custom"],
    ["", "qwen"],
  ])("voice address %s → %s", (url, want) => {
    expect(voicePresetFor(url).id).toBe(want);
  });

  it.each([
    ["https://asr.example.net/v1", true],
    ["http://127.0.0.1:8080/v1", true],
    ["http://localhost:9000", true],
    ["http://localhost.example.net/v1", false],
    ["http://asr.example.net/v1", false],
  ])("voice address %s accepted: %s", (url, want) => {
    expect(validVoiceAddress(url)).toBe(want);
  });
});

describe("nameRecognitionRisk", () => {
  it.each([
    ["", 1, "empty", "bad"],
    ["😀🎉", 1, "empty", "bad"],
    ["李", 1, "too_short", "bad"],
    ["李雷", 1, "ok", "ok"],
    ["_李雷", 1, "leading_symbol", "warn"],
    ["李雷", 3, "duplicate", "bad"],
    ["김민수", 1, "non_zh_en", "warn"],
    ["Иван", 1, "non_zh_en", "warn"],
    ["①号店", 1, "non_zh_en", "warn"],
    ["李雷🎉", 1, "has_emoji", "warn"],
    ["李雷 (lilei_88)", 1, "ok", "ok"],
    ["李（lei.li@x）", 1, "too_short", "bad"],
    ["(abc)", 1, "leading_symbol", "warn"],
  ])("%j sharing %d → %s", (name, sharing, code, level) => {
    const risk = nameRecognitionRisk(name, sharing);
    expect([risk.code, risk.level]).toEqual([code, level]);
  });

  it("names the number of conversations sharing the name", () => {
    expect(nameRecognitionRisk("王芳", 3).label).toBe("存在 3 个重名会话，无法自动识别");
  });

  it("counts names that read alike within a list", () => {
    const { risks, summary } = nameRisks(["Team Ａ1", "team a1", "😀", "李雷"]);
    expect(risks.map((r) => r.code)).toEqual(["duplicate", "duplicate", "empty", "ok"]);
    expect(summary).toEqual({ total: 4, flagged: 3, bad: 3, warn: 0 });
  });
});
