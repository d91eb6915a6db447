// ui-gallery DIR: renders every control and window of the interface, in the states people review
// (normal, hover, pressed, disabled, empty, busy …), into DIR as PNG files named control-state.png.
// Run offscreen (scripts/screenshots does); exits 1 when DIR cannot be written.
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QTimer>
#include <cstdio>

#include "controls/CustomSplitView.h"
#include "controls/CustomTableView.h"
#include "controls/NSCustomAlert.h"
#include "controls/NSHoverableButton.h"
#include "controls/PZAdditions.h"
#include "controls/PZImageButton.h"
#include "controls/ProgressIndicatorColors.h"
#include "controls/QVCustomOutlineView.h"
#include "controls/QVFolderExpandCellView.h"
#include "controls/QVHandButton.h"
#include "controls/QVSearchField.h"
#ifdef KV_GALLERY_RESULT_PARTS
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>

#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "devices/QVUIDeviceData.h"
#include "results/BVView.h"
#include "results/NewSearchTextField.h"
#include "results/QVResultGridItem.h"
#include "shell/QVComeInViewController.h"
#include "shell/QVSelectDiskViewController1.h"
#include "windows/QVProgressWindow.h"
#include "windows/QVScanEndSaveWindowController.h"
#include "windows/QVScanNotEndSaveWindowController.h"
#include "windows/QVShowScanProgressWindowController.h"
#endif
#ifdef KV_GALLERY_RESULTS
#include <QMessageBox>
#include <QPushButton>
#include "UI/results/ResultBrowserDemo.h"
#include "controls/CustomOutlineView.h"
#include "results/QVDetailViewController.h"
#include "results/QVResultTreeModel.h"
#include "results/QVSelectTypeWindowController.h"
#ifdef KV_GALLERY_RESULT_PARTS
#include <QListView>
#include "results/Photo.h"
#endif
#endif
#ifdef KV_GALLERY_REAL
#include <QElapsedTimer>
#include <QMessageBox>

#include "controller/QVUIController.h"
#include "qt/QVUINotifier.h"
#include "support/TestSupport.h"
#endif

namespace {

// Puts widgets, windows and alerts one after another into a chosen state and writes a picture of
// each. The group functions build their widgets locally, drive them through their own setters,
// handlers or hand-made events, and pass them to Save, which shows, renders and writes them. main
// sets g_dir before the first group runs; g_failures collects failures from every group, so one
// missing picture does not stop the rest. Preprocessor switches add groups: single result windows
// and the shell on fixed data, the result page on a demo bridge, and the same page on a real scan
// of a disk image.
QString g_dir;
// Raised by a picture that cannot be written and by a counted step that fails along the way. The
// run mostly goes on after that; main turns any value above zero into exit code 1.
int g_failures = 0;

// Shows the widget, lets pending events run, then renders the widget itself rather than the
// screen, so other open windows cannot cover it. The widget stays visible afterwards, so a caller
// that goes on to other windows hides it or lets it go out of scope. A name used twice would
// overwrite the first picture.
void Save(QWidget* widget, const QString& name)
{
    widget->show();
    // show() only posts some of the layout and paint work. One round of events delivers it before
    // the grab, but a change driven by a timer not yet due is not waited for.
    QApplication::processEvents();
    const QString path = g_dir + QLatin1Char('/') + name + QStringLiteral(".png");
    // The .png suffix selects the file format. save() returns false when the file cannot be
    // written, and also for an empty pixmap, as a widget of zero size would give.
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "ui-gallery: cannot write %s\n", qPrintable(path));
        ++g_failures;
    }
}

// Gives a widget its hover look without a real pointer, which an offscreen run does not have.
// sendEvent delivers before it returns, so the event can live on the stack.
void Enter(QWidget* widget)
{
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(widget, &enter);
}

// Builds a made-up file list whose names, sizes and times differ by row: row 3 reads IMG_1003.JPG,
// 141 KB, 10:13. A view does not own the model set on it, so callers pass the view as parent and
// the model is deleted with it. With zero rows the header labels are still there.
QStandardItemModel* FileRows(QObject* parent, int rows)
{
    auto* model = new QStandardItemModel(rows, 3, parent);
    model->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Date")});
    for (int r = 0; r < rows; ++r) {
        model->setItem(r, 0, new QStandardItem(QStringLiteral("IMG_%1.JPG").arg(1000 + r)));
        model->setItem(r, 1, new QStandardItem(QStringLiteral("%1 KB").arg(120 + 7 * r)));
        // The minutes are 10 plus the row, which stays a valid two-digit time up to row 49
        // (10:59).
        model->setItem(r, 2, new QStandardItem(QStringLiteral("2026-12-14 10:%1").arg(10 + r)));
    }
    return model;
}

// The alerts are filled, laid out and pictured without being run, so nothing waits for an answer.
// Texts and buttons go in before layout(), so that it can count them in.
void Alerts()
{
    NSCustomAlert one;
    one.setMessageText(QStringLiteral("Some files may not have been found."));
    one.setInformativeText(
        QStringLiteral("A deep scan reads every sector of the disk and can find files the quick "
                       "scan missed. It takes longer."));
    one.setIcon(NamedImage(QStringLiteral("warning")));
    one.addButtonWithTitle(QStringLiteral("OK"));
    one.layout();
    Save(one.window(), QStringLiteral("alert-one-button"));

    NSCustomAlert three;
    three.setMessageText(QStringLiteral("Stop the scan?"));
    three.setShowsSuppressionButton(true);
    three.setAlertStyle(kAlertStyleCritical);
    three.addButtonWithTitle(QStringLiteral("Stop"));
    three.addButtonWithTitle(QStringLiteral("Cancel"));
    three.addButtonWithTitle(QStringLiteral("Help"));
    three.layout();
    Save(three.window(), QStringLiteral("alert-three-buttons-suppression-critical"));
}

void Buttons()
{
    QWidget row;
    row.setStyleSheet(QStringLiteral("background: #26324b;"));
    auto* layout = new QHBoxLayout(&row);
    NSHoverableButton* states[3];
    // The loop variable is a reference to the array slot. With a plain pointer the array would
    // stay unset and the hover and pressed steps below would use garbage.
    for (NSHoverableButton*& button : states) {
        button = new NSHoverableButton(&row);
        button->setImageName(QStringLiteral("continue_normal"), QStringLiteral("continue_press"),
                             QStringLiteral("continue_hover"));
        button->setTitle(QStringLiteral("Scan"), QStringLiteral("#ffffff"), 14);
        button->setFixedSize(120, 36);
        layout->addWidget(button);
    }
    // Button 0 is left alone as the normal one, 1 gets the enter event and 2 is set down, the
    // left-to-right order the picture's name gives.
    Enter(states[1]);
    states[2]->setDown(true);
    Save(&row, QStringLiteral("hoverable-button-normal-hover-pressed"));

    QWidget images;
    auto* imageLayout = new QHBoxLayout(&images);
    // Only buttons 1 and 3 are changed, so 0 and 2 both look normal, which is why "normal" stands
    // twice in the picture's name.
    for (int i = 0; i < 4; ++i) {
        auto* button = new PZImageButton(&images);
        button->setFixedSize(120, 36);
        button->setImageFromFileNormalName(QStringLiteral("back_normal"), QStringLiteral("back_press"),
                                           QStringLiteral("back_hover"), QStringLiteral("back_disable"));
        button->setTextWithName(QStringLiteral("Back"), QRectF(0, 0, 120, 36));
        if (i == 1) Enter(button);
        if (i == 3) button->setButtonEnabled(false);
        imageLayout->addWidget(button);
    }
    Save(&images, QStringLiteral("image-button-normal-hover-normal-disabled"));

    QVHandButton hand(QStringLiteral("Visit the help pages"));
    Save(&hand, QStringLiteral("hand-button"));
}

// Each view gets its own FileRows model with itself as parent, so a model cannot outlive its view
// or be shared with another one.
void Tables()
{
    CustomTableView table;
    table.setModel(FileRows(&table, 8));
    table.resize(520, 300);
    table.setColumnWidth(0, 220);
    table.setRowNum(2);
    Save(&table, QStringLiteral("table-rows-highlight-row-2"));
    CustomTableView empty;
    empty.setModel(FileRows(&empty, 0));
    empty.resize(520, 300);
    empty.changeNoValue(false);
    Save(&empty, QStringLiteral("table-empty-note"));

    QVCustomOutlineView dark;
    dark.setModel(FileRows(&dark, 5));
    dark.setIsSelectRow(1);
    dark.resize(400, 240);
    Save(&dark, QStringLiteral("dark-outline-row-1"));

    CustomSplitView split;
    split.addWidget(new QLabel(QStringLiteral("left")));
    split.addWidget(new QLabel(QStringLiteral("right")));
    split.setHandleWidth(4);
    split.resize(300, 80);
    Save(&split, QStringLiteral("split-view-divider"));

    QWidget rows;
    rows.setStyleSheet(QStringLiteral("background: white;"));
    auto* rowLayout = new QVBoxLayout(&rows);
    // The states 0, 1 and 2 are the values of Qt::CheckState in the order of the picture's name:
    // unchecked, partly checked, checked.
    for (int state = 0; state < 3; ++state) {
        auto* cell = new QVFolderExpandCellView(&rows);
        cell->setFixedSize(300, 28);
        cell->setCheckState(state);
        cell->iconImageCell()->setPixmap(QPixmap(QStringLiteral(":/images/app_icon.png")));
        cell->label()->setText(QStringLiteral("Folder checked %1 (12)").arg(state));
        rowLayout->addWidget(cell);
    }
    Save(&rows, QStringLiteral("folder-rows-unchecked-partly-checked"));
}

void Fields()
{
    QProgressBar tinted;
    tinted.setRange(0, 100);
    tinted.setValue(60);
    tinted.setTextVisible(false);
    tinted.resize(300, 12);
    // The parsed colour is dereferenced directly, so the literal has to stay one that
    // colorWithHexString accepts.
    setCustomColor(&tinted, *colorWithHexString(u"#07d19a"));
    Save(&tinted, QStringLiteral("progress-tinted-60"));

    QVSearchField search;
    search.resize(260, 28);
    search.setPlaceholderText(QStringLiteral("Search"));
    Save(&search, QStringLiteral("search-field-empty"));
    // The text goes into the same field that was just pictured empty, so the second picture also
    // covers the change from placeholder to text.
    search.setText(QStringLiteral("holiday photos from last summer"));
    Save(&search, QStringLiteral("search-field-long-text"));
}

#ifdef KV_GALLERY_RESULT_PARTS
// The recovery and save windows, the older pages, the search box, the grid items and the questions
// of the recovery start and of saving.
QImage Swatch(const QColor& colour, const QString& text)
{
    // A new QImage has undefined pixels, so the fill must come before the text is drawn.
    QImage image(90, 68, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
}

// Pictures one question with its buttons added in the order given. Nobody answers it, so no action
// behind a button is run.
void SaveQuestion(const QString& message, const QString& informative, const QStringList& buttons,
                  const QString& name)
{
    PlatformAlert alert;
    alert.setMessageText(message);
    alert.setInformativeText(informative);
    alert.setIcon(NamedImage(QStringLiteral("warning")));
    for (const QString& b : buttons) alert.addButtonWithTitle(b);
    Save(alert.window(), name);
    // Hidden so that the question is not left open while the next one is pictured.
    alert.window()->hide();
}

// Each window is fed by lambdas with fixed numbers, so no recovery or save takes place. Windows
// that show several states are pictured step by step, and each is hidden before the next one
// opens.
void ResultBrowserParts()
{
    // The source fills its three out-parameters and returns the path of the file in work. 370 of
    // 1000 puts the recovery at 37 percent, and the code stays 0.
    QVShowScanProgressWindowController progress(nullptr, [](uint64_t* t, uint64_t* c, int64_t* code) {
        *t = 1000, *c = 370, *code = 0;
        return QStringLiteral("/KVROAD/DCIM/100CANON/IMG_0042.JPG");
    });
    // The window is handed the "DoRecovery" key directly, since no running recovery is there to
    // notify it.
    progress.recoveryNotification(QStringLiteral("DoRecovery"));
    Save(&progress, QStringLiteral("recovery-progress"));
    // This picture and the next use the same window, so their order matters: the disk-full state
    // is set on a window on which Stop has already been pressed.
    progress.stopProgressButtonAction();
    Save(&progress, QStringLiteral("recovery-progress-stop-question"));
    progress.setNoMemoryViewHidden();
    Save(&progress, QStringLiteral("recovery-progress-disk-full"));
    progress.hide();
    // Paused because the disk stopped answering.
    QVShowScanProgressWindowController silent(nullptr, [](uint64_t* t, uint64_t* c, int64_t* code) {
        *t = 1000, *c = 370, *code = 0;
        return QStringLiteral("/KVROAD/DCIM/100CANON/IMG_0042.JPG");
    });
    // Returning true reports a silence, with its start and a byte count of 4 << 20, that is
    // 4194304. The start is built as local time, so formatted back as local time it reads 14:05 in
    // any time zone and the picture does not change with the machine.
    silent.setSilenceSource([](int64_t* since, uint64_t* bytes) {
        *since = QDateTime(QDate(2026, 3, 2), QTime(14, 5)).toSecsSinceEpoch();
        *bytes = 4u << 20;
        return true;
    });
    silent.recoveryNotification(QStringLiteral("DoRecovery"));
    Save(&silent, QStringLiteral("recovery-progress-disk-silent"));
    silent.hide();

    // The incomplete count of 2 matches the two paths listed in incompleteFiles; change both
    // together, or the picture contradicts itself.
    RecoveryOutcome outcome;
    outcome.files = 69;
    outcome.incomplete = 2;
    outcome.foundTwice = 32;
    outcome.folder = QStringLiteral("/home/user/Recovered files/Fat_0001/Disk");
    outcome.incompleteFiles = {
        QStringLiteral("/home/user/Recovered files/Fat_0001/Disk/DCIM/IMG_0103.JPG"),
        QStringLiteral("/home/user/Recovered files/Fat_0001/Disk/Documents/minutes.txt")};
    QVScanEndSaveWindowController finished(QStringLiteral("/home/user/Recovered files"), nullptr,
                                           [](const QString&) {});
    finished.setOutcome(outcome);
    Save(&finished, QStringLiteral("recovery-finished"));
    // The list is opened by clicking the window's own button, found by its object name. If no
    // child has that name, the click is left out and the picture is taken all the same.
    if (auto* list = finished.findChild<QPushButton*>(QStringLiteral("incompleteButton"))) list->click();
    Save(&finished, QStringLiteral("recovery-finished-incomplete-list"));
    finished.hide();
    QVScanNotEndSaveWindowController stopped(nullptr, [](const QString&) {});
    RecoveryOutcome partial;
    partial.files = 1234;
    partial.folder = QStringLiteral("/home/user/Recovered files/Ntfs_0001");
    stopped.setOutcome(partial, QStringLiteral("/home/user/Recovered files"));
    Save(&stopped, QStringLiteral("recovery-stopped"));
    stopped.hide();

    // The source reports 60 of 100 for the save window and 25 of 100 for the load window. The
    // windows also differ in their key and in the flag after it. changeProgressValue is called by
    // hand, so the picture need not wait for a timer.
    QVProgressWindow save(
        QStringLiteral("QueryProgressInfo"), true, nullptr,
        [](uint64_t* t, uint64_t* c, int64_t* code, bool) { *t = 100, *c = 60, *code = 0; });
    save.changeProgressValue();
    Save(&save, QStringLiteral("save-scan-progress"));
    save.hide();
    QVProgressWindow load(
        QStringLiteral("NormalScanValue"), false, nullptr,
        [](uint64_t* t, uint64_t* c, int64_t* code, bool) { *t = 100, *c = 25, *code = 0; });
    load.changeProgressValue();
    Save(&load, QStringLiteral("load-scan-progress"));
    load.hide();

    // The questions of the recovery start, in their order, and the save's same-disk warning.
    auto t = [](const char* key) { return LocalizedStringOrKey(QString::fromLatin1(key)); };
    // The words are looked up by key instead of being written here, so the pictures follow the
    // string tables. This question has no informative text and a single button.
    SaveQuestion(t("PAGE_FOUR_RECOVERY_NO_COMPETENCE_NODE"), QString(),
                 {t("PAGE_FOUR_RECOVERY_NO_COMPETENCE_YES_BUTTON")},
                 QStringLiteral("recovery-start-not-writable"));
    SaveQuestion(t("PAGE_FOUR_SAVE_SAME_PATH_TITLE"), t("PAGE_FOUR_SAVE_SAME_PATH_NODE"),
                 {t("PAGE_FOUR_SAVE_SAME_PATH_YES_BUTTON"), t("PAGE_FOUR_SAVE_SAME_PATH_NO_BUTTON")},
                 QStringLiteral("recovery-start-scanned-device"));
    SaveQuestion(t("PAGE_FOUR_RECOVERY_NO_SPACE_TITLE"), t("PAGE_FOUR_RECOVERY_NO_SPACE_NODE"),
                 {t("PAGE_FOUR_RECOVERY_NO_SPACE_YES_BUTTON"), t("PAGE_FOUR_RECOVERY_NO_SPACE_NO_BUTTON")},
                 QStringLiteral("recovery-start-no-space"));
    // The last two buttons borrow their words from the scan-stop keys, so a change to those
    // strings shows up in this picture too.
    SaveQuestion(
        t("SAVE_SAME_DISK_WARNING"), t("SAVE_SAME_DISK_PROMPT"),
        {t("CHANG_DESTINATION"), t("PAGE_FOUR_SCAN_STOP_NO_BUTTON"), t("PAGE_FOUR_SCAN_STOP_YES_BUTTON")},
        QStringLiteral("save-scanned-disk-warning"));

    QVComeInViewController welcome(nullptr, [](const QString&) {});
    welcome.resize(640, 420);
    Save(&welcome, QStringLiteral("older-welcome-page"));
    welcome.hide();
    // The page's first service delivers the disk list and the other two do nothing, so a click on
    // the page could not lead anywhere.
    QVSelectDiskViewController1 disks(
        nullptr, {[] {
                      // One USB disk of 16 GB with two volumes of 0.5 GB and 15 GB, so the volumes
                      // fit inside their disk.
                      DiskVolumeData d;
                      d.name = "USB Stick";
                      d.capacity = 16000000000;
                      d.isUsb = 1;
                      auto disk = std::make_shared<DiskVolumeNodeData>(d);
                      DiskVolumeData a, b;
                      a.name = "BOOT", a.capacity = 500000000, a.fileSystem = 2;
                      b.name = "DATA", b.capacity = 15000000000, b.fileSystem = 7;
                      disk->SetSubNode(
                          {std::make_shared<DiskVolumeNodeData>(a), std::make_shared<DiskVolumeNodeData>(b)});
                      return std::vector<DiskVolumeNodePtr>{disk};
                  },
                  [] {}, [](const QString&) {}});
    disks.resize(640, 420);
    // With a delay of zero the filling is due at the next round of events. The delay must be set
    // before getDiskValue, and processEvents must run before the picture, or the page could be
    // pictured still empty.
    disks.setInitDelayMs(0);
    disks.getDiskValue();
    QApplication::processEvents();
    Save(&disks, QStringLiteral("older-disk-page"));
    disks.hide();

    // The box is placed at 6,6 with 288 by 32 in a holder of 300 by 44, which leaves a white
    // border of 6 pixels on every side.
    QWidget back;
    back.setStyleSheet(QStringLiteral("background: white;"));
    back.resize(300, 44);
    auto* box = new NewSearchTextField(&back);
    box->setGeometry(6, 6, 288, 32);
    box->setNormalValue();
    Save(&back, QStringLiteral("search-box-empty"));
    box->textField->setText(QStringLiteral("IMG_00"));
    // The text was set by the program and not typed, so the change handler is called directly and
    // the box's look does not depend on which signal it listens to.
    box->controlTextDidChange();
    Save(&back, QStringLiteral("search-box-text"));

    // The thumbnail grid's items: normal, hovered and selected with a picture.
    FileRefBridge files;
    // The items ask about files through these callbacks instead of an engine. The answers are the
    // same for every id: no scan running or paused, state 2, deleted.
    files.isScanRunning = [] { return false; };
    files.isPause = [] { return false; };
    files.fileState = [](qint64) { return 2; };
    files.setFileState = [](qint64, int32_t) {};
    files.fileName = [](qint64) { return QStringLiteral("IMG_0042.JPG"); };
    files.isDeleted = [](qint64) { return true; };
    // A null image means the bridge has no thumbnail to offer, so the pictures in the cells are
    // the swatches set by hand below.
    files.thumbnail = [](qint64, uint64_t) { return QImage(); };
    BVView cell(QRect(), nullptr, files);
    // The 90 by 68 swatch is fitted into 90 by 55 with its proportions kept, so the height decides
    // and it comes out about 72 wide.
    cell.imageView->setPixmap(QPixmap::fromImage(Swatch(QColor(0x3b, 0x99, 0xfc), QStringLiteral("JPG")))
                                  .scaled(90, 55, Qt::KeepAspectRatio));
    cell.titleLabel->setText(QStringLiteral("IMG_0042.JPG"));
    cell.showCheckState(2);
    cell.deleteImageView->show();
    Save(&cell, QStringLiteral("grid-cell"));
    QWidget strip;
    strip.setStyleSheet(QStringLiteral("background: #f4f6fb;"));
    // Three items 165 wide side by side, at x = 0, 165 and 330, fill the strip of 495 exactly.
    strip.resize(3 * 165, 155);
    for (int i = 0; i < 3; ++i) {
        auto* item = new QVResultGridItem(QVGridItemLayout{}, QStringLiteral("cell"), &strip, files);
        item->move(i * 165, 0);
        item->setItemTitle(QStringLiteral("IMG_00%1.JPG").arg(40 + i));
        // darker(100) leaves the colour as it is, and 130 and 160 darken it step by step, so the
        // three items can be told apart by more than their number.
        item->refImageWithImage(
            Swatch(QColor(0x07, 0xd1, 0x9a).darker(100 + 30 * i), QStringLiteral("%1").arg(i)));
        item->setHovered(i == 1);
        item->setSelected(i == 2);
    }
    Save(&strip, QStringLiteral("grid-items-normal-hover-selected"));
}
#endif
#ifdef KV_GALLERY_RESULTS
// The result browser page over a made-up result: empty, scanning, paused, finished and stopped (the
// header says which), a deep scan that could not read part of the disk; the file-type picker. The
// real scan's pictures follow (ResultBrowserReal).
void ResultBrowser()
{
    {
        // Each block has a demo and a page of its own, so no state leaks from one picture series
        // into the next. The demo is declared first because the page holds a pointer to it and
        // locals are destroyed in reverse order.
        kvtest::ResultBrowserDemo demo;
        QVDetailViewController page(&demo);
        page.resize(1100, 720);
        Save(&page, QStringLiteral("results-empty"));
    }
    {
        kvtest::ResultBrowserDemo demo;
        QVDetailViewController page(&demo);
        page.resize(1100, 720);
        page.beginScanDisk(std::make_shared<DiskVolumeNodeData>(DiskVolumeData{}));
        // The demo's numbers are changed first, then DataInitFinished is called by hand so that
        // the page takes them in. The root is expanded and selected only after that, when there is
        // something to list.
        demo.percent = 37.4;
        demo.found = 1234;
        page.DataInitFinished();
        page.ExpandRootItem();
        page.SelectRootItem();
        Save(&page, QStringLiteral("results-scanning"));
        // The demo's flag and the page's state are set together, so that the page finds the same
        // answer when it asks the bridge. Both are put back before the scan goes on to its end.
        demo.paused = 1;
        page.setScanState(ScanState::kPaused);
        Save(&page, QStringLiteral("results-paused"));
        demo.paused = 0;
        page.setScanState(ScanState::kScanning);
        // The quick scan ends: finished, with the deep-scan offer (its alert is a window of its own).
        demo.running = 0;
        demo.percent = 100;
        page.DataInitFinished();
        // The alert may or may not have come up, so the pointer is tested. Clicking its first
        // button closes it, so the page is pictured without a question pending.
        if (NSCustomAlert* alert = page.notFoundAlertShown()) alert->buttons().value(0)->click();
        Save(&page, QStringLiteral("results-finished"));
    }
    {
        kvtest::ResultBrowserDemo demo;
        QVDetailViewController page(&demo);
        page.resize(1100, 720);
        page.beginScanDisk(std::make_shared<DiskVolumeNodeData>(DiskVolumeData{}));
        demo.percent = 61.0;
        demo.found = 20;
        page.DataInitFinished();
        page.ExpandRootItem();
        page.SelectRootItem();
        // Stop, answered Yes; the scan winds down and ends.
        page.stopButtonClick();
        QApplication::processEvents();
        // The question is a child of the page's window, and boxes closed earlier can still be
        // among the children, so only a visible one is answered.
        for (QMessageBox* box : page.window()->findChildren<QMessageBox*>())
            if (box->isVisible()) box->buttons().value(0)->click();
        QApplication::processEvents();
        // The stop goes on in the order of a real one: the page carries it out, the demo then
        // reports that nothing runs, and only then is the page told to look again.
        page.stopAction();
        demo.running = 0;
        page.DataInitFinished();
        if (NSCustomAlert* alert = page.notFoundAlertShown()) alert->buttons().value(0)->click();
        Save(&page, QStringLiteral("results-stopped"));
    }
    {
        // A disk that stopped answering: the scan paused itself and says so; stopped, the page lists
        // what was read before and says why the scan ended.
        kvtest::ResultBrowserDemo demo;
        QVDetailViewController page(&demo);
        page.resize(1100, 720);
        page.beginScanDisk(std::make_shared<DiskVolumeNodeData>(DiskVolumeData{}));
        demo.percent = 8.0;
        demo.found = 13;
        page.DataInitFinished();
        page.ExpandRootItem();
        page.SelectRootItem();
        // Paused, silent and the time of the silence are all set before the page is refreshed, so
        // it never sees a silence without its pause or its time.
        demo.paused = 1;
        demo.silent = true;
        demo.silentSince = QDateTime(QDate(2026, 3, 2), QTime(14, 5)).toSecsSinceEpoch();
        page.DataInitFinished();
        Save(&page, QStringLiteral("results-disk-silent-paused"));
        page.stopButtonClick();
        QApplication::processEvents();
        for (QMessageBox* box : page.window()->findChildren<QMessageBox*>())
            if (box->isVisible()) box->buttons().value(0)->click();
        QApplication::processEvents();
        page.stopAction();
        // All three flags are cleared before the last refresh: a scan that has ended is neither
        // paused nor silent. The demo no longer reports the silence by then, so the page must know
        // the cause from before.
        demo.running = 0;
        demo.paused = 0;
        demo.silent = false;
        page.DataInitFinished();
        if (NSCustomAlert* alert = page.notFoundAlertShown()) alert->buttons().value(0)->click();
        Save(&page, QStringLiteral("results-disk-silent-stopped"));
    }
    {
        // The scanned disk pulled during its scan: said at once, what was found stays listed.
        kvtest::ResultBrowserDemo demo;
        QVDetailViewController page(&demo);
        page.resize(1100, 720);
        // The volume carries the name and kernel name of its parent disk. The removal notice below
        // repeats the same two strings, "SanDisk Cruzer" and "sdc", so that it concerns the disk
        // being scanned.
        auto stick = std::make_shared<DiskVolumeNodeData>(DiskVolumeData{});
        stick->SetParentName("SanDisk Cruzer");
        stick->SetParentKernelName("sdc");
        page.beginScanDisk(stick);
        demo.percent = 40.0;
        demo.found = 20;
        page.DataInitFinished();
        page.ExpandRootItem();
        page.SelectRootItem();
        page.refreshDeviceNotification(QStringLiteral("SanDisk Cruzer"), QStringLiteral("sdc"));
        QApplication::processEvents();
        for (QMessageBox* box : page.window()->findChildren<QMessageBox*>())
            if (box->isVisible()) Save(box, QStringLiteral("results-disk-disconnected-alert"));
        // A second search of its own, because Save runs events and the window's children may have
        // changed since the first one. The alert is pictured before it is answered, as the click
        // closes it.
        for (QMessageBox* box : page.window()->findChildren<QMessageBox*>())
            if (box->isVisible()) box->buttons().value(0)->click();
        demo.running = 0;
        page.DataInitFinished();
        if (NSCustomAlert* alert = page.notFoundAlertShown()) alert->buttons().value(0)->click();
        Save(&page, QStringLiteral("results-disk-disconnected"));
    }
    {
        // A deep scan of a disk that went away: how much could not be read, the sectors as tooltip.
        kvtest::ResultBrowserDemo demo;
        // The four ranges include both ends and hold 16384 sectors each (1900544 to 1916927), with
        // gaps of 1024 between them. Together they are 65536 of the 1941504 unreadable sectors, as
        // only the first ranges are listed.
        demo.unreadable = QStringLiteral(
            "unreadable: 1941504 of 8386560 sectors; first: 1900544-1916927, 1917952-1934335, "
            "1935360-1951743, 1952768-1969151");
        QVDetailViewController page(&demo);
        page.resize(1100, 720);
        page.beginScanDisk(std::make_shared<DiskVolumeNodeData>(DiskVolumeData{}));
        // The quick scan has ended when its deep scan is asked for (the page waits for that), and the
        // deep scan ends in its turn.
        demo.running = 0;
        page.deepSrcanButtonAction();
        page.doDeepScanAction();
        demo.deep = 1;
        // Cleared a second time, so that the demo counts as ended even if starting the deep scan
        // switched it on again.
        demo.running = 0;
        page.DataInitFinished();
        page.SelectRootItem();
        Save(&page, QStringLiteral("results-deep-scan-unreadable"));
    }
    {
        QVSelectTypeWindowController picker;
        picker.setSelectedTypes({1, 2, 8});
        Save(&picker, QStringLiteral("results-file-type-picker"));
    }
}
#endif

#ifdef KV_GALLERY_REAL
// Runs the event loop until the condition holds or the time is up, so that timers and queued
// signals from other threads still arrive while waiting. A condition that is always false turns it
// into a plain pause that keeps the window alive, as the calls with 1200, 300 and 500 ms do.
template <typename Pred>
bool Spin(Pred pred, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more after the loop, so a condition met in the very last round still counts. The
    // condition can therefore run again after it was true and must have no side effects.
    return pred();
}

// The open question or alert sheet of the page's window, or null.
QMessageBox* OpenSheet(QWidget* page)
{
    // Answered boxes can remain children of the window, hence the test for visibility; the first
    // visible one is taken.
    for (QMessageBox* box : page->window()->findChildren<QMessageBox*>())
        if (box->isVisible()) return box;
    return nullptr;
}

// Pictures the question that is open now and then answers it. The answer is a position in the
// box's own button list, so 1 is its second button, not a role such as Yes or No. A missing sheet
// is counted as a failure and reported by returning false, but the run can go on.
bool SaveSheet(QWidget* page, const QString& name, int answer)
{
    QApplication::processEvents();
    QMessageBox* box = OpenSheet(page);
    if (!box) {
        std::fprintf(stderr, "ui-gallery: no sheet for %s\n", qPrintable(name));
        ++g_failures;
        return false;
    }
    Save(box, name);
    // value() gives null for a position past the end, in which case nothing is clicked and the
    // sheet stays open.
    if (QAbstractButton* button = box->buttons().value(answer)) button->click();
    QApplication::processEvents();
    return true;
}

// The result browser over a real scan, through the real bridge and its words: a FAT32 image made by
// mkfs.vfat and mtools (pictures, documents, some of them deleted) on a loop device, chosen from the
// engine's device list and quick-scanned by the page as the application does; the trees with their
// check states, the search, the preview's thumbnails, the scan-start and Stop questions and the
// detach alert are what the application shows. Needs root (loop devices); else it says so.
void ResultBrowserReal()
{
    // Skipping is not counted as a failure, so a run without root can still exit with 0.
    if (!kvtest::IsRoot()) {
        std::printf(
            "ui-gallery: not root: the pictures of a real scan (results-by-*, results-search, ...) are not "
            "made\n");
        return;
    }
    // Declared before the loop device, so it is destroyed after it, and the image is not removed
    // while the device still uses it.
    kvtest::TempDir dir;
    const std::string image = dir.File("card.img");
    // An image of 64 MiB. The steps run from left to right and stop at the first that fails, so
    // /DCIM exists before /DCIM/Beach is made inside it.
    if (!kvtest::MakeFatImage(image, 64ull << 20, 32, "HOLIDAY") || !kvtest::MtoolsMkdir(image, "/DCIM") ||
        !kvtest::MtoolsMkdir(image, "/DCIM/Beach") || !kvtest::MtoolsMkdir(image, "/Documents")) {
        std::fprintf(stderr, "ui-gallery: cannot make the FAT image (mkfs.vfat, mtools)\n");
        ++g_failures;
        return;
    }
    // A copy that fails is counted, but the remaining files are still put in.
    const auto put = [&](const std::string& host, const std::string& target) {
        if (!kvtest::MtoolsCopyIn(image, host, target)) ++g_failures;
    };
    // Nine pictures whose sky hues and sun position move with i, so their thumbnails can be told
    // apart. The hues end at 296 and 190, within the 0 to 359 that fromHsv takes, and the sun's
    // centre goes from x = 60 to 260, inside the 320 wide image.
    for (int i = 0; i < 9; ++i) {
        QImage picture(320, 240, QImage::Format_RGB32);
        QPainter painter(&picture);
        QLinearGradient sky(0, 0, 0, 240);
        sky.setColorAt(0, QColor::fromHsv(200 + i * 12, 120, 250));
        sky.setColorAt(1, QColor::fromHsv(30 + i * 20, 160, 230));
        painter.fillRect(picture.rect(), sky);
        painter.setBrush(QColor(255, 220, 90));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(60 + i * 25, 80), 28, 28);
        // Painting has to be finished before the image is saved.
        painter.end();
        // The number is padded to four digits, giving IMG_0101 to IMG_0109. The first six go to
        // /DCIM and the last three to /DCIM/Beach.
        const std::string name =
            QStringLiteral("IMG_%1.JPG").arg(101 + i, 4, 10, QLatin1Char('0')).toStdString();
        picture.save(QString::fromStdString(dir.File(name)), "JPG", 85);
        put(dir.File(name), (i < 6 ? "/DCIM/" : "/DCIM/Beach/") + name);
    }
    const char* documents[] = {"report 2024.docx", "budget.xlsx", "letter.pdf", "notes.txt", "minutes.txt"};
    for (int i = 0; i < 5; ++i) {
        // The contents are a pattern, whatever the file's extension says. Sizes grow from 20000 to
        // 48000 bytes in steps of 7000, and the last argument differs for each file.
        kvtest::MakePatternFile(dir.File(documents[i]), 20000 + 7000 * i, 40 + i);
        put(dir.File(documents[i]), std::string("/Documents/") + documents[i]);
    }
    // Deleted only when all the copying is done, so that no later file can take over the clusters
    // these three leave behind.
    for (const char* gone : {"/DCIM/IMG_0103.JPG", "/DCIM/Beach/IMG_0108.JPG", "/Documents/minutes.txt"})
        if (!kvtest::MtoolsDelete(image, gone)) ++g_failures;
    // Attached after the last change to the image, so the device shows the finished file system.
    kvtest::LoopDevice loop(image);
    if (!loop.ok()) {
        std::fprintf(stderr, "ui-gallery: no loop device\n");
        ++g_failures;
        return;
    }

    bool ready = false;
    // Connected before the request goes out, so the answer cannot be missed. Other notifications
    // pass through the same signal, hence the comparison with this request's own key.
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, [&](const QString& key) {
        if (key == QLatin1String("galleryDevices")) ready = true;
    });
    QVUIController::NotifyDeviceInfoAfterInit("galleryDevices");
    DiskVolumeNodePtr volume;
    if (Spin([&] { return ready; })) {
        // The disk is recognised by the path of the loop device just made, so the machine's own
        // disks are never picked, and its first child is the volume to scan.
        for (const DiskVolumeNodePtr& disk : QVUIController::GetDeviceInfo())
            if (disk->DiskPath() == loop.device() && !disk->Children().empty()) {
                volume = disk->Children()[0];
                volume->SetParentName(disk->Name());  // as the disk list hands it over
                volume->SetParentKernelName(disk->KernelName());
            }
    }
    // Reached both when no device notification came within Spin's 30 seconds and when the list did
    // not contain the device with a volume.
    if (!volume) {
        std::fprintf(stderr, "ui-gallery: the loop device is not in the device list\n");
        ++g_failures;
        return;
    }
    QVUIController::initFileType();

    // Built without a demo, unlike the pages in ResultBrowser, so it works on the engine that has
    // just listed the volume.
    QVDetailViewController page;
    page.resize(1100, 720);
    page.show();
    page.wireSearchPreviewRecovery();
    page.beginScanDisk(volume);
    // The page's state alone is not enough: the worker may still be alive when the page already
    // says finished, and the later steps need both done. The limit is 60 seconds, twice Spin's
    // default.
    if (!Spin(
            [&] { return page.scanState() == ScanState::kFinished && !QVUIController::IsScanWorkerAlive(); },
            60000)) {
        std::fprintf(stderr, "ui-gallery: the scan did not end\n");
        ++g_failures;
        return;
    }
    if (page.notFoundAlertShown()) {
        Save(page.notFoundAlertShown()->window(), QStringLiteral("results-not-found-alert"));
        page.notFoundAlertShown()->buttons().value(0)->click();
    }
    Spin([] { return false; }, 1200);  // the page opens its root a second after the last progress
    QVResultTreeModel* model = page.treeModel();
    const QModelIndex root = model->index(0, 0);
    // Chooses the first node below the root, so the list shows one folder's content and not the
    // root's own.
    page.chooseNode(model->nodeForIndex(model->index(0, 0, root)));
    Save(&page, QStringLiteral("results-by-folder"));
    // Rows 0 and 2 are counted in the order before the column click below, which may move the
    // ticked files elsewhere in the list.
    page.nsbuttonCellClick(0);
    page.nsbuttonCellClick(2);
    page.didClickTableColumn(2);
    Save(&page, QStringLiteral("results-finished-checked"));
    page.typeButtonClick();
    page.ExpandRootItem();
    // The model is asked for again after each change of tree instead of reusing the pointer from
    // above, since the page may hand out another one. Here the first top row is expanded and its
    // first child chosen.
    const QModelIndex pictures = page.treeModel()->index(0, 0);
    page.outlet<CustomOutlineView>("outlineView")->expand(pictures);
    page.chooseNode(page.treeModel()->nodeForIndex(page.treeModel()->index(0, 0, pictures)));
    Save(&page, QStringLiteral("results-by-type"));
    page.timeButtonClick();
    page.ExpandRootItem();
    // The date tree is entered one level deeper than the type tree: this is the first child of the
    // top row, and the node chosen is that node's own first child.
    const QModelIndex year = page.treeModel()->index(0, 0, page.treeModel()->index(0, 0));
    page.outlet<CustomOutlineView>("timeOutlineView")->expand(year);
    page.chooseNode(page.treeModel()->nodeForIndex(page.treeModel()->index(0, 0, year)));
    Save(&page, QStringLiteral("results-by-date"));
    page.pathButtonClick();

    // The search through the bridge's search thread, then its preview with the bridge's thumbnails.
    page.doSearchWithKey(QStringLiteral("IMG"));
    // Both conditions are needed: the list can still hold files from the view before, and the
    // search text alone does not prove that hits have arrived. Running out of time is counted, and
    // the picture is still taken.
    if (!Spin([&] { return page.lastSearchText() == QStringLiteral("IMG") && !page.fileRefs().isEmpty(); }))
        ++g_failures;
    Spin([] { return false; }, 300);
    Save(&page, QStringLiteral("results-search"));
    page.segmentSelect(1);
    // Waits up to 20 seconds for the thumbnails to reach state 2. The result is not checked, so
    // the preview is pictured in whatever state it has reached.
    Spin([&] { return page.thumbnailState() == 2; }, 20000);
    Spin([] { return false; }, 300);
    Save(&page, QStringLiteral("results-preview"));
    // Leaves the preview and clears the search, so that the questions below are asked by a page
    // back in its ordinary state.
    page.segmentSelect(0);
    page.searchClearButtonClick();
    Spin([] { return false; }, 500);

    // The questions and the alert as the page asks them.
    page.beginScanDisk(volume);
    SaveSheet(&page, QStringLiteral("question-scan-start"), 1);
    page.stopButtonClick();
    SaveSheet(&page, QStringLiteral("question-stop"), 1);
    // The notice repeats the parent names put on the volume when it was chosen, so that it matches
    // the disk this page works on.
    page.refreshDeviceNotification(QString::fromStdString(volume->ParentName()),
                                   QString::fromStdString(volume->ParentKernelName()));
    SaveSheet(&page, QStringLiteral("alert-disk-removed"), 0);
    page.hide();
}
#endif

}  // namespace

#ifdef KV_GALLERY_SHELL
// The application shell: the disk list and main window in their states, about, volume notice and the
// update check's four views. The engine is stood in for by a bridge with a fixed device list.
#include <QMenu>
#include <QMenuBar>
#include "shell/APFSScanWindowController.h"
#include "shell/IShellBridge.h"

#include "controls/PlatformAlert.h"
#include "shell/QVAboutWindowController.h"
#include "shell/QVAppDelegate.h"
#include "shell/QVCheckUpdateWindowController.h"
#include "shell/QVRootWindowController.h"
#include "shell/QVSelectDiskViewController.h"
#include "shell/QVSelectDiskVolumeCellView.h"

namespace {

// Answers the shell with fixed data, and its actions do nothing, so nothing is scanned, stored or
// closed. The one thing that changes is running, which ShellWindows turns on to bring up the quit
// question.
class GalleryBridge : public IShellBridge {
public:
    bool running = false;
    bool IsScanRunning() override { return running; }
    bool IsPause() override { return false; }
    bool IsScanStopping() override { return false; }
    void PauseOrResumeScan() override {}
    void CloseApp() override {}
    bool IsAppRunning() override { return false; }
    void InitFileType() override {}
    void ReleaseDataRecovery() override {}
    void SetRecoveryType(int) override {}
    void NotifyDeviceInfoAfterInit(const QString&) override {}
    // Builds new nodes on every call, so nodes from two calls are never the same objects. Code
    // that marks a volume by pointer must take it from the page's own list.
    std::vector<DiskVolumeNodePtr> GetDeviceInfo() override
    {
        // Capacity 0 and file system -1 are the defaults for an entry with no medium, as the empty
        // card reader uses them.
        const auto make = [](const char* name, int32_t usb, int64_t capacity = 0, int32_t fileSystem = -1) {
            DiskVolumeData record;
            record.name = name;
            record.isUsb = usb;
            record.capacity = capacity;
            record.fileSystem = fileSystem;
            return std::make_shared<DiskVolumeNodeData>(record);
        };
        // The volume sizes add up to 500107837440, 24576 bytes less than the disk, so the made-up
        // layout fits.
        DiskVolumeNodePtr system = make("ATA Samsung SSD 870", 0, 500107862016);
        system->SetSubNode({make("System", 0, 104857600000, kFileSystemNTFS),
                            make("Home", 0, 395250237440, kFileSystemEXT3)});
        DiskVolumeNodePtr stick = make("SanDisk Ultra", 1, 31104958464);
        stick->SetSubNode({make("KVSTICK", 1, 31104925696, kFileSystemEXFAT)});
        // A stick whose reads hang: listed by its name and size as not answering.
        DiskVolumeData silent;
        silent.name = "Generic Flash Disk";
        silent.isUsb = 1;
        silent.capacity = 16008609792;
        silent.notAnswering = true;
        return {system, stick, make("Empty card reader", 1), std::make_shared<DiskVolumeNodeData>(silent)};
    }
    void RefreshDeviceInfo() override {}
    std::optional<std::string> IsFirstTime() override { return std::nullopt; }
    void WriteFirstTime() override {}
    std::optional<std::string> GetUpDataTimeStr() override { return std::nullopt; }
};

void ShellWindows()
{
    // Static, so that it outlives the windows below, which are given only its address.
    static GalleryBridge bridge;
    ShellServices services;
    services.bridge = &bridge;
    // Dialogs return 0 at once without being run, links are reported as opened without opening
    // anything, and the beep is silent, so no step can block or reach outside the program.
    services.runModal = [](QDialog*) { return 0; };
    services.openUrl = [](const QString&) { return true; };
    services.beep = [] {};
    {
        QVSelectDiskViewController page(services);
        page.resize(300, 420);
        Save(&page, QStringLiteral("disk-list"));
        QList<QVSelectDiskVolumeCellView*> rows = page.findChildren<QVSelectDiskVolumeCellView*>();
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // Hovers the second row found, so it can be compared with the rows left alone.
        QApplication::sendEvent(rows.value(1), &enter);
        Save(&page, QStringLiteral("disk-list-hover"));
        // The mark is a raw pointer to a node of the page's own list, which keeps the node alive.
        // Here it is the first volume of the first disk.
        page.setScanningDisk(page.allDiskArr()[0]->Children()[0].get());
        Save(&page, QStringLiteral("disk-list-scanning"));
        // The scanning mark is taken off before the last-scanned one is set, so the next picture
        // shows only the latter.
        page.setScanningDisk(nullptr);
        page.setLastScanDisk(page.allDiskArr()[1]->Children()[0].get());
        Save(&page, QStringLiteral("disk-list-last-scanned"));
    }
    {
        QVRootWindowController window(services, QVRootWindowController::ResultBrowserFactory());
        window.resize(1000, 620);
        Save(&window, QStringLiteral("main-window"));
    }
    {
        // The main window as the application opens it, with its menu bar; a menu open; the quit
        // question while a scan runs.
        QVAppDelegate delegate(services, {}, QVRootWindowController::ResultBrowserFactory());
        delegate.awakeFromNib();
        delegate.runRootWindow();
        // Fetched only after runRootWindow, which brings the window up.
        QVRootWindowController* window = delegate.rootWindowCon();
        window->resize(1000, 640);
        QApplication::processEvents();
        Save(window, QStringLiteral("main-window-menu-bar"));
        if (QMenu* menu = window->menuBar()->findChild<QMenu*>(QStringLiteral("appMenu"))) {
            // popup() returns at once, unlike exec(), so the menu can be grabbed while it is open.
            // It is placed at the window's left edge, just below the menu bar.
            menu->popup(window->mapToGlobal(QPoint(0, window->menuBar()->height())));
            QApplication::processEvents();
            Save(menu, QStringLiteral("menu-application"));
            menu->hide();
        }
        // Quitting asks a question only if something speaks against it; a scan reported as running
        // does. If no alert appears, that counts as a failure.
        bridge.running = true;
        delegate.requestQuit();
        QApplication::processEvents();
        if (delegate.quitAlert()) {
            Save(delegate.quitAlert()->window(), QStringLiteral("question-quit"));
            // Hidden without an answer, so the quit is never carried out and the gallery goes on.
            delegate.quitAlert()->window()->hide();
        } else {
            ++g_failures;
        }
        bridge.running = false;
        window->hide();
    }
    {
        // The question when quitting with a finished scan not saved or recovered from.
        QVAppDelegate delegate(services, {}, [](QVRootWindowController*) {
            return QVRootWindowController::ResultPage{
                new QWidget, {}, {}, [] { return true; }, [] { return false; }};
        });
        delegate.runRootWindow();
        delegate.rootWindowCon()->resize(1000, 640);
        // The bridge reports no running scan by now, so this question has to come from the result
        // page, whose two conditions are fixed to true and false.
        delegate.requestQuit();
        QApplication::processEvents();
        if (delegate.quitAlert()) {
            Save(delegate.quitAlert()->window(), QStringLiteral("question-quit-unsaved"));
            delegate.quitAlert()->window()->hide();
        } else {
            ++g_failures;
        }
        delegate.rootWindowCon()->hide();
    }
    {
        QVAboutWindowController about(services);
        Save(&about, QStringLiteral("about-window"));
        APFSScanWindowController notice(services);
        Save(&notice, QStringLiteral("volume-notice"));
    }
    {
        QVCheckUpdateWindowController::Config config;
        config.url = QUrl(QStringLiteral("https://10.255.255.1/version.plist"));  // never answers in time
        QVCheckUpdateWindowController checking(services, config);
        Save(&checking, QStringLiteral("update-checking"));
        // With an empty address there is no reply to wait for, so the window can be pictured as
        // soon as it is made.
        config.url = QUrl();
        QVCheckUpdateWindowController window(services, config);
        Save(&window, QStringLiteral("update-no-network"));
        // The check's result is handed in directly, first with 0 and no version, then with 7, a
        // version and notes. The same window goes from one view to the next, so the pictures also
        // show that old content is replaced.
        window.whatIsNewVersionDiff(UpdateInfo{0, QString(), {}});
        Save(&window, QStringLiteral("update-no-update"));
        window.whatIsNewVersionDiff(
            UpdateInfo{7,
                       QStringLiteral("2.1"),
                       {QStringLiteral("Reads more disks."),
                        QStringLiteral("A much longer note that wraps onto more than one line "
                                       "in the narrow column of the window."),
                        QStringLiteral("Faster deep scans.")}});
        Save(&window, QStringLiteral("update-available"));
    }
}

}  // namespace
#endif

// Takes exactly one argument, the directory. The groups run one after another in a single
// QApplication, and the real scan comes last, so that giving up early there costs no other
// picture.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui-gallery DIR\n");
        return 1;
    }
    g_dir = QString::fromLocal8Bit(argv[1]);
    // Qt gets the program name alone, so the directory is not taken for an option. QApplication
    // keeps references to both the count and the array, so they are declared before it and live
    // longer.
    char* qtArgv[] = {argv[0], nullptr};
    int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);
    // A fixed family and size keep text widths, and so the layouts, alike from one machine to the
    // next where this font is installed.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    // Also makes missing parent directories and succeeds if the directory is already there. One
    // that exists but cannot be written to is noticed later, by Save.
    if (!QDir().mkpath(g_dir)) {
        std::fprintf(stderr, "ui-gallery: cannot make %s\n", argv[1]);
        return 1;
    }
    Alerts();
    Buttons();
    Tables();
    Fields();
#ifdef KV_GALLERY_SHELL
    ShellWindows();
#endif
#ifdef KV_GALLERY_RESULT_PARTS
    ResultBrowserParts();
#endif
#ifdef KV_GALLERY_RESULTS
    ResultBrowser();
#endif
#ifdef KV_GALLERY_REAL
    ResultBrowserReal();
#endif
    std::printf("ui-gallery: pictures in %s\n", qPrintable(g_dir));
    return g_failures == 0 ? 0 : 1;
}
