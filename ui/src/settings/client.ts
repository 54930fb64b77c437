// What the settings facilities ask of the back end and the window: the background picture,
// the update check and install, and what a problem report is drafted from.
import type { BackgroundClient } from "./background";
import type { ReportDeps } from "./report";
import type { UpdateClient } from "./update";

export interface SettingsClient {
  background: Omit<BackgroundClient, "pick">;
  updates: UpdateClient;
  report: Pick<ReportDeps, "metadata" | "appName" | "appVersion" | "openUrl">;
}
