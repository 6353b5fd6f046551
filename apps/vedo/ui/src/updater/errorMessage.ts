// The text of a failure as the update notices and the dialog show it.

export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
