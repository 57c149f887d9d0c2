#include "ui/folder_list.h"

#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QStyle>
#include <QStyledItemDelegate>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/error_text.h"
#include "platform/listing.h"

namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kDepthRole = Qt::UserRole + 1;
constexpr int kIndentPixels = 10;

// Steps each entry right by its depth, so that the chain reads as a tree.
class IndentDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem moved(option);
    moved.rect.setLeft(moved.rect.left() + Indent(index));
    QStyledItemDelegate::paint(painter, moved, index);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return QStyledItemDelegate::sizeHint(option, index) + QSize(Indent(index), 0);
  }

 private:
  static int Indent(const QModelIndex& index) {
    return index.data(kDepthRole).toInt() * kIndentPixels;
  }
};

// The absolute form of folder, worked out on the text alone, so that the list shows the path
// the user gave rather than where links lead; the kernel resolves it the same way on entry
// unless a ".." follows a link.
std::string AbsoluteFolder(const std::string& folder) {
  std::filesystem::path path(folder);
  if (!path.is_absolute()) {
    std::error_code error;
    path = std::filesystem::current_path(error) / path;
  }
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? std::string("/") : text;
}

// Case is ignored first, as a file manager does; bytes break ties so the order is total.
bool ComesBefore(const std::string& a, const std::string& b) {
  const int folded = QString::compare(QFile::decodeName(QByteArray::fromStdString(a)),
                                      QFile::decodeName(QByteArray::fromStdString(b)),
                                      Qt::CaseInsensitive);
  return folded != 0 ? folded < 0 : a < b;
}

}  // namespace

FolderList::FolderList(QWidget* parent) : QListWidget(parent) {
  setItemDelegate(new IndentDelegate(this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  directory_ = AbsoluteFolder(".");
  // Queued: the view is still inside its double-click handling, which must not see its items
  // replaced under it.
  connect(this, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    QMetaObject::invokeMethod(
        this, [this, folder = FolderOf(item)] { SetDirectory(folder); }, Qt::QueuedConnection);
  });
  connect(this, &QListWidget::itemClicked, this, &FolderList::Clicked);
  Update();
}

std::string FolderList::FolderOf(const QListWidgetItem* item) {
  return item->data(kPathRole).toByteArray().toStdString();
}

void FolderList::SetDirLabel(QLabel* label) {
  dir_label_ = label;
  if (dir_label_ != nullptr) dir_label_->setText(QFile::decodeName(directory_.c_str()));
}

void FolderList::SetDirectory(const std::string& folder) {
  const std::string target = AbsoluteFolder(folder);
  std::error_code error;
  std::filesystem::current_path(target, error);
  if (error) {
    throw std::runtime_error("Cannot enter the folder " + target + ": " +
                             platform::ErrorText(error.value()));
  }
  directory_ = target;
  Update();
  emit Changed();
}

void FolderList::Update() {
  clear();
  const QIcon open_icon = style()->standardIcon(QStyle::SP_DirOpenIcon);
  const QIcon closed_icon = style()->standardIcon(QStyle::SP_DirIcon);
  auto add = [this](const std::string& path, const QString& text, const QIcon& icon, int depth) {
    auto* item = new QListWidgetItem(icon, text, this);
    item->setData(kPathRole, QByteArray::fromStdString(path));
    item->setData(kDepthRole, depth);
    return item;
  };

  // The chain: "/" and then one entry per name of the folder's path.
  add("/", QStringLiteral("/"), open_icon, 0);
  int depth = 0;
  for (size_t start = 1; start < directory_.size();) {
    size_t end = directory_.find('/', start);
    if (end == std::string::npos) end = directory_.size();
    add(directory_.substr(0, end),
        QFile::decodeName(QByteArray::fromStdString(directory_.substr(start, end - start))),
        open_icon, ++depth);
    start = end + 1;
  }
  setCurrentRow(count() - 1);

  // Hidden folders stay out, as in a file manager's default view and in the copy itself.
  std::vector<std::string> names;
  platform::FolderListing listing(directory_);
  platform::ListedEntry entry;
  while (listing.Next(&entry)) {
    if (entry.is_folder) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end(), ComesBefore);
  const std::string prefix = directory_ == "/" ? directory_ : directory_ + "/";
  for (const std::string& name : names) {
    add(prefix + name, QFile::decodeName(QByteArray::fromStdString(name)), closed_icon,
        depth + 1);
  }

  if (dir_label_ != nullptr) dir_label_->setText(QFile::decodeName(directory_.c_str()));
}

void FolderList::EnterItem(QListWidgetItem* item) {
  if (item != nullptr) SetDirectory(FolderOf(item));
}

void FolderList::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    EnterItem(currentItem());
    return;
  }
  QListWidget::keyPressEvent(event);
}
