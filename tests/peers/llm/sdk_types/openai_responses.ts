// What the "openai_responses" schema sends and reads, in the openai SDK's own responses types.
import type {
  FunctionTool,
  Response as SdkResponse,
  ResponseCreateParamsNonStreaming,
  ResponseStatus,
} from "openai/resources/responses/responses";

// A function tool's "strict" is typed as required (boolean or null) though the service defaults it;
// our tool definitions carry name, description, parameters and type only. "provider" is the
// routing object of OpenAI-compatible routers, which the SDK does not know.
type Tool = NonNullable<ResponseCreateParamsNonStreaming["tools"]>[number];
type DefaultedStrict<T> = T extends FunctionTool ? Omit<T, "strict"> & { strict?: boolean | null } : T;
export type Request = Omit<ResponseCreateParamsNonStreaming, "tools"> & {
  tools?: DefaultedStrict<Tool>[];
  provider?: { [key: string]: unknown };
};

// output_text is the SDK's own convenience, gathered from the output items; the service does not send it.
export type Response = Omit<SdkResponse, "output_text">;

type IncompleteReason = NonNullable<NonNullable<SdkResponse["incomplete_details"]>["reason"]>;

export type Maps = {
  stop_reason_map: { [reason in IncompleteReason]?: string };
  stop_reason_status_map: { [status in ResponseStatus]?: string };
};
