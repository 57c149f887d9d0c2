// Folder selection from the main window's two "Folder" buttons.
#include "ui/Vireon1.h"

// Typing the folders is the only way in for now; the buttons have no picker behind them yet.
void TForm1::Button1Click(QObject*) {}
