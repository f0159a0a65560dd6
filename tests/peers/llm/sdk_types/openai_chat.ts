// What the "openai" schema sends and reads, in the openai SDK's own chat-completions types.
import type {
  ChatCompletion,
  ChatCompletionCreateParamsNonStreaming,
} from "openai/resources/chat/completions";

// "provider" is the routing object of OpenAI-compatible routers (a per-call field and a setting of
// ours); the SDK does not know it.
export type Request = ChatCompletionCreateParamsNonStreaming & { provider?: { [key: string]: unknown } };

export type Response = ChatCompletion;

export type Maps = {
  stop_reason_map: { [reason in ChatCompletion.Choice["finish_reason"]]?: string };
};
