// Opens one page in a fresh Chromium and prints what the page's client got,
// as one JSON line. Run on its own so that it can run inside a private mount
// namespace that holds a machine-wide Chromium policy.
// Usage: node lna-probe.mjs <page url> <screenshot file> [chromium flag...]
import { launch } from './chromium.mjs';

const [pageUrl, shot, ...args] = process.argv.slice(2);
const browser = await launch({ args });
try {
  const page = await browser.context.newPage();
  const console_ = [];
  page.on('console', (m) => console_.push(m.text()));
  await page.goto(pageUrl);
  await page.waitForSelector('#result[data-done]', { timeout: 30000 });
  const result = JSON.parse(await page.textContent('#result'));
  await page.screenshot({ path: shot });
  const policyName = process.env.TORVANE_POLICY_NAME;
  const policyPage = await browser.context.newPage();
  await policyPage.goto('chrome://policy');
  // The policy page lists what Chromium read from the policy files (its
  // table is in shadow roots, which Playwright's text locator pierces).
  result.policyShown = policyName && await policyPage
    .getByText(policyName, { exact: true })
    .first()
    .waitFor({ timeout: 5000 })
    .then(() => true, () => false);
  result.console = console_;
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  await browser.close();
}
