// Which root a window shows, decided once from the page's own address.
export type WindowKind = 'meeting-pill' | 'status-bar' | 'main';

export interface PageAddress {
  hash: string;
  search: string;
}

export function isStatusBarAddress(address: PageAddress, query = new URLSearchParams(address.search)): boolean {
  return address.hash === '#statusbar' || query.get('view') === 'statusbar' || query.has('statusbar');
}

export function selectWindow(address: PageAddress): WindowKind {
  const query = new URLSearchParams(address.search);
  if (address.hash === '#meeting-pill' || query.get('view') === 'meeting-pill') return 'meeting-pill';
  if (isStatusBarAddress(address, query)) return 'status-bar';
  return 'main';
}
