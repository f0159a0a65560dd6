// What the "gemini" schema sends and reads, in the @google/genai SDK's own types.
//
// The SDK types carry camelCase member names and its own call shape; the REST service reads
// protobuf JSON, which takes each member under its camelCase or its snake_case name, and our
// bodies use both ("system_instruction", "function_declarations", "inline_data", "mime_type" beside
// "generationConfig", "functionCall"). Wire<T> is T with each member also offered under its
// snake_case name and each string enum as its values, so that the SDK's own types check the wire.
import type {
  BlockedReason,
  Content,
  FinishReason,
  GenerateContentResponse,
  GenerationConfig,
  SafetySetting,
  Tool,
  ToolConfig,
  Type,
} from "@google/genai";

type Snake<S extends string> = S extends `${infer Head}${infer Rest}`
  ? `${Head extends Lowercase<Head> ? Head : `_${Lowercase<Head>}`}${Snake<Rest>}`
  : S;

// Schema "type" is the enum's names; the service also takes them in lower case (as JSON Schema
// writes them, and as tool parameters arrive here).
type Wire<T> = T extends Type
  ? `${T}` | Lowercase<`${T}`>
  : T extends string
    ? `${T}`
    : T extends number | boolean | null | undefined
      ? T
      : T extends (infer E)[]
        ? Wire<E>[]
        : T extends object
          ? { [K in keyof T as K extends string ? K | Snake<K> : K]: Wire<T[K]> }
          : T;

// The body of models/*:generateContent. The SDK has no type for it (its own call shape puts the
// settings under "config"), so it is assembled from the SDK's types of each member.
export type Request = Wire<{
  contents: Content[];
  systemInstruction?: Content;
  tools?: Tool[];
  toolConfig?: ToolConfig;
  safetySettings?: SafetySetting[];
  generationConfig?: GenerationConfig;
  cachedContent?: string;
}>;

// Less the SDK's getters ("text", "functionCalls", ...), which it computes from the candidates.
type Computed = "text" | "data" | "functionCalls" | "executableCode" | "codeExecutionResult" | "initialPromptTokenCount";
export type Response = Wire<Omit<GenerateContentResponse, Computed>>;

export type Maps = {
  stop_reason_map: { [reason in `${FinishReason}`]?: string };
  block_reason_map: { [reason in `${BlockedReason}`]?: string };
};
