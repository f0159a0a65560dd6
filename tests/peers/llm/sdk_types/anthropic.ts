// What the "claude" schema sends and reads, in the @anthropic-ai/sdk's own messages types.
import type {
  Message,
  MessageCreateParamsNonStreaming,
  StopReason,
} from "@anthropic-ai/sdk/resources/messages/messages";

// The schema pins "anthropic-version: 2023-06-01", whose requests take "temperature"; this SDK
// speaks API version 2026-10-21 (its own header), which no longer lists the sampling members.
// "provider" is the routing object of OpenAI-compatible routers, which the SDK does not know.
export type Request = MessageCreateParamsNonStreaming & {
  temperature?: number;
  provider?: { [key: string]: unknown };
};

export type Response = Message;

export type Maps = {
  stop_reason_map: { [reason in StopReason]?: string };
};
