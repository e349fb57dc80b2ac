// The build-time settings Vite puts into the pages (see frontend/CMakeLists.txt).
interface ImportMetaEnv {
  readonly VITE_TOLVANE_ASSISTANT_ALLOWED_EMAILS?: string;
  readonly VITE_TOLVANE_GUIDE_URL?: string;
  readonly VITE_TOLVANE_SITE_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
