// Writing a report and opening it, as every tab that exports one does. Same-named masters in
// many folders make same-named reports, so the page says which file it wrote; and the report
// exists even when no program would open it, so the user is then told where it is.
import { t } from "../i18n";
import { errorText } from "../shell";

export interface Written {
  note: string | null;
  error: string | null;
}

export async function writeAndOpen(write: () => Promise<string>, open: (path: string) => Promise<unknown>): Promise<Written> {
  let path: string | null = null;
  try {
    path = await write();
    await open(path);
    return { note: t("triage.reportWritten", { path }), error: null };
  } catch (e) {
    if (path !== null) return { note: t("triage.reportSaved", { path }), error: null };
    return { note: null, error: errorText(e) };
  }
}
