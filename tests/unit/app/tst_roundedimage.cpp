/*
 * Checks which part of a picture fills a box of another shape, and which load status a source URL
 * leads to. The geometry rows call a static function with plain sizes, so no image object takes
 * part. The status rows create a RoundedImage, set its source and read the status straight away.
 */
#include "screens/roundedimage.h"

#include <QGuiApplication>
#include <QTest>

using namespace tessaway;

class TestRoundedImage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The part of the picture that covers the box: centred, the box's aspect ratio, as large as
    // the picture allows.
    void coverSourceRect_data()
    {
        QTest::addColumn<QSizeF>("image");
        QTest::addColumn<QSizeF>("box");
        QTest::addColumn<QRectF>("part");

        QTest::newRow("same shape") << QSizeF(128, 128) << QSizeF(64, 64) << QRectF(0, 0, 128, 128);
        // The box's ratio is 2, so the full width of 128 needs a height of 64, and (128 - 64) / 2
        // = 32 is cut off above and below.
        QTest::newRow("wide box crops top and bottom") << QSizeF(128, 128) << QSizeF(200, 100) << QRectF(0, 32, 128, 64);
        QTest::newRow("tall box crops the sides") << QSizeF(128, 128) << QSizeF(100, 200) << QRectF(32, 0, 64, 128);
        QTest::newRow("wide picture in a square") << QSizeF(300, 100) << QSizeF(50, 50) << QRectF(100, 0, 100, 100);
        QTest::newRow("small picture is scaled up") << QSizeF(10, 20) << QSizeF(100, 100) << QRectF(0, 5, 10, 10);
        // The box is about 153.85 by 140, which gives a part 116.48 high starting at y = 5.76.
        QTest::newRow("the settings header's box") << QSizeF(128, 128) << QSizeF(400 / 2.6, 700 / 5.0)
                                                   << QRectF(0, (128 - 128 * 140 / (400 / 2.6)) / 2, 128, 128 * 140 / (400 / 2.6));
        // A zero side gives no usable aspect ratio, so the expected answer is a rectangle of
        // zeros.
        QTest::newRow("empty picture") << QSizeF(0, 0) << QSizeF(10, 10) << QRectF();
        QTest::newRow("empty box") << QSizeF(10, 10) << QSizeF(0, 10) << QRectF();
    }

    void coverSourceRect()
    {
        QFETCH(QSizeF, image);
        QFETCH(QSizeF, box);
        QFETCH(QRectF, part);
        const QRectF got = RoundedImage::coverSourceRect(image, box);
        // The tolerance absorbs rounding from divisions such as 400 / 2.6.
        QVERIFY2(qAbs(got.x() - part.x()) < 1e-9 && qAbs(got.y() - part.y()) < 1e-9
                     && qAbs(got.width() - part.width()) < 1e-9 && qAbs(got.height() - part.height()) < 1e-9,
                 qPrintable(QStringLiteral("got %1,%2 %3x%4").arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())));
    }

    void status_data()
    {
        QTest::addColumn<QUrl>("source");
        QTest::addColumn<RoundedImage::Status>("status");
        QTest::newRow("none") << QUrl() << RoundedImage::Null;
        QTest::newRow("missing file") << QUrl::fromLocalFile(QStringLiteral("/nonexistent/openconnect.png")) << RoundedImage::Error;
        QTest::newRow("asset") << QUrl::fromLocalFile(QStringLiteral(TESSAWAY_ASSET)) << RoundedImage::Ready;
    }

    void status()
    {
        QFETCH(QUrl, source);
        QFETCH(RoundedImage::Status, status);
        RoundedImage image;
        image.setSource(source);
        // No event loop runs between setSource() and this line, so the load must finish, or fail,
        // inside setSource().
        QCOMPARE(image.status(), status);
    }
};

QTEST_MAIN(TestRoundedImage)
#include "tst_roundedimage.moc"
