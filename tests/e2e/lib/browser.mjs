// Debian's chromium driven through playwright-core; no browser download, no network beyond loopback.
import { existsSync } from 'node:fs';

export const CHROMIUM = '/usr/bin/chromium';

// Without these, chromium tries to reach its own services and its loopback connections can fail on
// a machine without outside network.
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export async function launchChromium() {
  let playwright;
  try {
    playwright = await import('playwright-core');
  } catch (error) {
    throw new Error(`playwright-core is not installed in tests/e2e (run scripts/install-deps): ${error.message}`);
  }
  // launch gives the browser a fresh, empty user data folder of its own.
  return playwright.chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, timeout: 60_000 });
}

export function missingPrograms(programs) {
  return programs.filter((path) => !existsSync(path));
}
