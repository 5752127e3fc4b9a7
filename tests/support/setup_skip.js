// Ends a node peer whose npm package, installed by scripts/setup, is missing: skipped (exit 77)
// on a developer's machine, failed (exit 1) where CI is set. The rule of setup_skip.h.
'use strict';

function notInstalled(what) {
    if (process.env.CI) {
        console.log(`${what} is missing, though scripts/setup installs it (CI is set)`);
        process.exit(1);
    }
    console.log(`skipped: ${what} is missing (scripts/setup installs it)`);
    process.exit(77);
}

module.exports = {notInstalled};
