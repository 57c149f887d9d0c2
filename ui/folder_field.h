// The folder a field of the main window names, as native bytes. A field shows a path through
// QFile::decodeName, which turns bytes that are not UTF-8 into U+FFFD and so cannot give them
// back; a folder the program itself puts into a field (picked or dropped) therefore keeps its
// bytes beside the text, for as long as the field shows the text made from them. Anything typed
// stands for the QFile::encodeName bytes of what is typed. User-interface thread only.
#pragma once

#include <QByteArray>

class QLineEdit;

// Shows folder in field and keeps its bytes. The bytes are in place before the text changes, so
// a handler of textChanged already reads them through FolderBytes.
void ShowFolder(QLineEdit* field, const QByteArray& folder);

// The bytes of the folder field names.
QByteArray FolderBytes(const QLineEdit* field);
