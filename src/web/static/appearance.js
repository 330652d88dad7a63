// Placeholder until the appearance engine is installed.
"use strict";
