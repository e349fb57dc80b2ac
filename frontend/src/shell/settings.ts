// Values of the front end that are settings rather than logic.

// The cloud workspace server a personal account signs in to when no company server is chosen.
export const DEFAULT_CLOUD_SERVER_URL = 'https://workspace.tolvane.app';
