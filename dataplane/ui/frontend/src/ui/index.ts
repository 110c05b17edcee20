export * from "./widgets";
export * from "./format";
export * from "./texts";
export * from "./control";
export * from "./failureGuide";
export * from "./versionBox";
export * from "./holderCheck";
export { restartHint, useHost, hostInfo } from "../host";
export type { HostInfo } from "../host";
