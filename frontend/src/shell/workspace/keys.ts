// The local-storage keys and the window event of the workspace connection.

export const KEYS = {
  connection: 'hesk:enterprise',
  deviceId: 'hesk:enterprise-device-id',
  recentUrls: 'hesk:enterprise-recent-urls',
  pendingUrl: 'hesk:enterprise-pending-url',
  serverUrlMode: 'hesk:server-url-mode',
  serverUrlOverride: 'hesk:server-url-override',
  authMode: 'hesk:onboarding-auth-mode',
} as const;

export const CONNECTION_CHANGED_EVENT = 'tolvane-enterprise-connection-changed';
