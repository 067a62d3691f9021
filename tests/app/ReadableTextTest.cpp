/*
 * Checks the contrast arithmetic on fixed colour pairs, then applies it to the real window. The
 * window test sets a light and a dark application palette in turn, opens a new window under each,
 * and compares the colours of the sidebar, the labels and the status texts with the backgrounds
 * behind them. The palette belongs to the whole application, so it has to be set before the window
 * opens and put back after the test.
 */
#include "WindowFixture.h"
#include "ContentView.h"
#include "Look.h"
#include "SidebarDelegate.h"
#include "SidebarModel.h"

#include <QLabel>
#include <QStyle>
#include <QTreeView>

namespace {

// Ratios run from 1 for equal colours to 21 for black on white. A transparent text colour is
// blended over its background first: black at alpha 128 on 0xef gives 239 × 127/255, about 119,
// and that grey is what gets measured.
TEST(ContrastRatio, MatchesTheGuidelinesFigures) {
    const struct {
        QColor text, background;
        double ratio;
    } cases[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::white, 1.0},
        {QColor(0x76, 0x76, 0x76), Qt::white, 4.54},  // the lightest grey that passes on white
        {QColor(0x77, 0x77, 0x77), Qt::white, 4.48},
        {QColor(0, 0, 0, 128), QColor(0xef, 0xef, 0xef), 3.89},  // half-transparent black on a light window
        {Qt::white, QColor(0x30, 0x8c, 0xc6), 3.69},             // white on the light selection colour
    };
    // The tolerance absorbs the rounding of the figures to two decimals, yet still keeps 4.54 and
    // 4.48 apart.
    for (const auto& c : cases) {
        EXPECT_NEAR(look::contrastRatio(c.text, c.background), c.ratio, 0.02)
            << c.text.name(QColor::HexArgb).toStdString() << " on " << c.background.name().toStdString();
        // Only opaque text can be swapped with its background, because blending depends on which
        // colour lies on top.
        if (c.text.alpha() == 255)
            EXPECT_NEAR(look::contrastRatio(c.background, c.text), c.ratio, 0.02) << "the order does not matter";
    }
    // Moved just far enough, whichever way the background needs.
    for (const QColor& bg : {QColor(0xef, 0xef, 0xef), QColor(0x35, 0x35, 0x35)}) {
        // This grey fails on both backgrounds, at about 3.4 on the light one and 3.1 on the dark
        // one, so it has to get darker for the first and lighter for the second.
        const QColor grey(0x80, 0x80, 0x80);
        const QColor readable = look::readableOn(grey, {bg});
        EXPECT_GE(look::contrastRatio(readable, bg), 4.5);
        // Without an upper limit, plain black on the light background (about 18) would pass as
        // well.
        EXPECT_LT(look::contrastRatio(readable, bg), 5.0) << "no further than needed";
    }
}

// Small text (the sidebar's subtitles and headers, the pages' grey hints and status lines)
// reads at 4.5:1 or more, on a selected row too, in a light and a dark palette.
class ReadableTextTest : public WindowFixture {
protected:
    // Also runs when an assertion ends the test early, so the dark palette can't leak into later
    // tests.
    void TearDown() override {
        WindowFixture::TearDown();
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    // setColor without a colour group sets the active, inactive and disabled groups alike. Roles
    // not named here keep their default colours.
    static QPalette dark() {
        QPalette p;
        p.setColor(QPalette::Window, QColor(53, 53, 53));
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Base, QColor(42, 42, 42));
        p.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
        p.setColor(QPalette::Text, Qt::white);
        p.setColor(QPalette::Button, QColor(53, 53, 53));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::Highlight, QColor(42, 130, 218));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 128));
        p.setColor(QPalette::Mid, QColor(80, 80, 80));
        return p;
    }
};

TEST_F(ReadableTextTest, SmallTextReadsAtLeastFourAndAHalfToOne) {
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {{"light", QApplication::style()->standardPalette()}, {"dark", dark()}};
    for (const auto& p : palettes) {
        SCOPED_TRACE(p.name);
        QApplication::setPalette(p.palette);
        // The previous window goes first, so that the one opened next is built entirely under the
        // palette just set.
        window.reset();
        open();
        auto* content = window->findChild<ContentView*>();
        QTreeView* list = content->sidebarList();
        const QPalette lp = list->palette();
        const QColor rows = lp.color(QPalette::Base);

        // The selected row (the first voice) is drawn in the selection colour the text is
        // measured against.
        const QModelIndex selected = content->sidebarModel()->indexOf(*content->selection());
        // An invalid index would give an empty rectangle, and the pixel read below would mean
        // nothing.
        ASSERT_TRUE(selected.isValid());
        // visualRect is in viewport coordinates, which is why the viewport is grabbed and not the
        // whole list.
        const QRect r = list->visualRect(selected);
        const QImage shot = list->viewport()->grab().toImage();
        const QColor drawn = shot.pixelColor(r.right() - 12, r.center().y());
        const QColor selection = SidebarDelegate::selectionColor(lp);
        // The differences of the three channels are added up: being off by 2 in each still passes,
        // a total of 7 fails.
        EXPECT_LE(std::abs(drawn.red() - selection.red()) + std::abs(drawn.green() - selection.green()) +
                      std::abs(drawn.blue() - selection.blue()), 6)
            << drawn.name().toStdString() << " drawn, " << selection.name().toStdString() << " expected";
        EXPECT_GE(look::contrastRatio(SidebarDelegate::subtitleColor(lp, true), selection), 4.5) << "selected row";
        EXPECT_GE(look::contrastRatio(lp.color(QPalette::HighlightedText), selection), 4.5) << "selected title";
        EXPECT_GE(look::contrastRatio(SidebarDelegate::subtitleColor(lp, false), rows), 4.5) << "other rows";
        if (std::string(p.name) == "light") screenshot("sidebar-contrast-light");
        else screenshot("sidebar-contrast-dark");

        // Every label of the voice page against the window and a card behind it.
        const QColor window = p.palette.color(QPalette::Window);
        // The colour named window just above hides the fixture's window for the rest of the loop
        // body; go through content to reach widgets here.
        const QColor card = p.palette.color(QPalette::Base);
        int secondary = 0;
        for (QLabel* label : content->detail()->findChildren<QLabel*>()) {
            // Hidden or empty labels show no text to read.
            if (!label->isVisible() || label->text().isEmpty()) continue;
            // Takes the colour from the label's own palette and role, so a label that overrides
            // either is measured with what it really uses.
            const QColor text = label->palette().color(label->foregroundRole());
            if (text != p.palette.color(QPalette::WindowText)) ++secondary;
            EXPECT_GE(look::contrastRatio(text, window), 4.5) << label->text().toStdString();
            EXPECT_GE(look::contrastRatio(text, card), 4.5) << label->text().toStdString();
        }
        // Keeps the loop from passing emptily, for instance if no labels were found or all had the
        // normal text colour.
        EXPECT_GE(secondary, 3) << "the subtitle, the caption and the status line are secondary";
        // The orange warnings and green confirmations of the cloned-voice page.
        for (const QColor& c : {look::warningText(p.palette), look::successText(p.palette)}) {
            // These two colours are computed from the palette directly, so the page that shows
            // them need not be open.
            EXPECT_GE(look::contrastRatio(c, window), 4.5) << c.name().toStdString();
            EXPECT_GE(look::contrastRatio(c, card), 4.5) << c.name().toStdString();
        }
    }
}

}  // namespace
