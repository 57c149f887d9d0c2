// What assistive tools (screen readers, UI automation) read from the windows beyond a control's
// own name: the whole path a path line holds, which it may show elided.
// User-interface thread only.
#pragma once

// Teaches Qt's accessibility to read a PathLabel: its name is its accessible name, or its text
// when it has none, and its description is the whole text. Once per process; later calls do
// nothing.
void InstallPathLabelAccessibility();
