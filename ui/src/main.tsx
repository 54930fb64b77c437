import { render } from "solid-js/web";
import "./styles.css";
import { t } from "./i18n";

function App() {
  return <div class="app">{t("brand.sub")}</div>;
}

render(() => <App />, document.getElementById("root")!);
