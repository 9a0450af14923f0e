#include "WndImpl.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QProxyStyle>
#include <QStyleOption>

#include <cstring>

const char* PictureFormat(const unsigned char* data, std::size_t size)
{
    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!data) return nullptr;
    if (size >= sizeof kPng && std::memcmp(data, kPng, sizeof kPng) == 0) return "PNG";
    if (size >= 14 && data[0] == 'B' && data[1] == 'M') return "BMP";
    return nullptr;
}

QPixmap DecodePicture(const unsigned char* data, std::size_t size)
{
    if (!data || !size) return {};
    QPixmap pixmap;
    if (const char* format = PictureFormat(data, size)) {
        // Qt reads these itself; without format detection it neither loads nor
        // asks its image plug-ins (which costs milliseconds at start-up).
        QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, format);
        reader.setAutoDetectImageFormat(false);
        const QImage image = reader.read();
        if (!image.isNull()) pixmap = QPixmap::fromImage(image);
    }
    if (pixmap.isNull()) pixmap.loadFromData(data, static_cast<uint>(size));
    return pixmap;
}

QPixmap LoadPictureFile(const std::string& path)
{
    const std::optional<QByteArray> d = ReadUpTo(path, kMaxPictureFileSize);
    if (!d) return {};
    return DecodePicture(reinterpret_cast<const unsigned char*>(d->constData()), static_cast<std::size_t>(d->size()));
}

namespace {

// The application's style, with the tool and menu bars' extension arrows read
// as above: Qt's common style reads them by file name, which makes it load
// and ask each image plug-in for a PNG of its own resources (the menu bar
// makes its arrow as it is created).
class ExtensionArrowStyle : public QProxyStyle {
public:
    explicit ExtensionArrowStyle(const QString& key) : QProxyStyle(key) {}

    QIcon standardIcon(StandardPixmap sp, const QStyleOption* option, const QWidget* widget) const override
    {
        const char* const* names = nullptr;
        static const char* const kHorizontal[] = {"toolbar-ext-h-8", "toolbar-ext-h-16", "toolbar-ext-h-32", nullptr};
        static const char* const kHorizontalRtl[] = {"toolbar-ext-h-rtl-8", "toolbar-ext-h-rtl-16",
                                                     "toolbar-ext-h-rtl-32", nullptr};
        static const char* const kVertical[] = {"toolbar-ext-v-5", "toolbar-ext-v-10", "toolbar-ext-v-20", nullptr};
        if (sp == SP_ToolBarHorizontalExtensionButton) {
            const Qt::LayoutDirection dir = option ? option->direction : QGuiApplication::layoutDirection();
            names = dir == Qt::RightToLeft ? kHorizontalRtl : kHorizontal;
        } else if (sp == SP_ToolBarVerticalExtensionButton) {
            names = kVertical;
        }
        if (names) {
            QIcon icon;
            for (const char* const* n = names; *n; ++n) {
                const QPixmap p =
                    LoadPictureFile(std::string(":/qt-project.org/styles/commonstyle/images/") + *n + ".png");
                if (!p.isNull()) icon.addPixmap(p);
            }
            if (!icon.isNull()) return icon;
        }
        return QProxyStyle::standardIcon(sp, option, widget);
    }
};

}  // namespace

void InstallPictureStyle()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // The style the user or the platform chose, under its own name.
    QStyle* current = QApplication::style();
    if (!current || dynamic_cast<ExtensionArrowStyle*>(current)) return;
    QApplication::setStyle(new ExtensionArrowStyle(current->name()));
}
