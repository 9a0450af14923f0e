// Finds the texts of a shown window that its controls cannot show whole:
// a label, button, check box, group title, list header or cell, combo box
// or toolbar caption whose text (measured with the control's own font) is
// wider or taller than the room the control leaves for it, or drawn where
// the windows around the control do not show it (a control reaching past
// its parent's edge), and toolbar buttons pushed into the bar's overflow
// menu.
#pragma once

#include "Wnd.h"

#include <string>
#include <vector>

// One line per text that does not fit: the control's kind, its id (when it
// has one), the text, and the room against what it needs, in pixels. Only
// controls shown on the window are looked at; an empty result means every
// text fits.
std::vector<std::string> FindCutTexts(const CWnd* window);
