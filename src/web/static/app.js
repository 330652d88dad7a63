// Placeholder until the browser interface is installed.
"use strict";
