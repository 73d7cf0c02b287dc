// The viewer of the store, offscreen, on a store the real collector filled from the
// simulator: SQLite in a temporary folder, or (QZ_STORE_ENGINE=postgresql, under
// pg_virtualenv) a PostgreSQL server of the test run's own.
#include "collect_support.h"
#include "history_charts.h"
#include "history_window.h"
#include "readout_judge.h"
#include "table/counter_record.h"
#include "test_support.h"

#include <QLineSeries>
#include <QBarSeries>
#include <QBarSet>
#include <QClipboard>
#include <QTableView>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

bool postgres()
{
    return qEnvironmentVariable("QZ_STORE_ENGINE") == QLatin1String("postgresql");
}

} // namespace

class TestHistory : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_url;
    QByteArray m_replyB; // the reply of B's last saved read-out

    bool sql(const QString &statement)
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("test"));
        QSqlQuery query(db);
        if (!query.exec(statement))
            qWarning("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
        return !query.lastError().isValid();
    }

private slots:
    void initTestCase();
    void counters();
    void chart_data();
    void chart();
    void readout();
    void exported_data();
    void exported();
    void reduction_data();
    void reduction();
    void opening_data();
    void opening();
};

// The store: counter B read twice (a clear between), counter A read once and then
// failing on a port that does not open.
void TestHistory::initTestCase()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.filePath("config"));
    QSqlDatabase db;
    if (postgres()) {
        m_url = QStringLiteral("postgresql://%1@%2:%3/%4")
                    .arg(qEnvironmentVariable("PGUSER"), qEnvironmentVariable("PGHOST"), qEnvironmentVariable("PGPORT"),
                         qEnvironmentVariable("PGDATABASE"));
        db = QSqlDatabase::addDatabase("QPSQL", "test");
        db.setHostName(qEnvironmentVariable("PGHOST"));
        db.setPort(qEnvironmentVariable("PGPORT").toInt());
        db.setDatabaseName(qEnvironmentVariable("PGDATABASE"));
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        for (const char *drop : {"DROP VIEW IF EXISTS qz7310_history", "DROP TABLE IF EXISTS qz7310_value",
                                 "DROP TABLE IF EXISTS qz7310_record", "DROP TABLE IF EXISTS qz7310_readout",
                                 "DROP TABLE IF EXISTS qz7310_counter", "DROP TABLE IF EXISTS qz7310_schema"})
            QVERIFY(sql(QLatin1String(drop)));
    } else {
        m_url = QStringLiteral("sqlite:") + m_dir.filePath("history.db");
    }
    QTemporaryDir dir;
    int seed = 0;
    for (const QStringList &args : {QStringList{"--counter", "B", "--clear"}, QStringList{"--counter", "B"},
                                    QStringList{"--counter", "A"}}) {
        Sim sim; // a counter cleared holds nothing: each run its own
        QVERIFY(sim.start(dir.filePath("COM1"), {"--fast", "--records", "12", "--seed", QString::number(++seed)}));
        const Run r = collect(QStringList{"--port", sim.device, "--store", m_url} + args);
        QVERIFY2(r.status == 0, r.err.constData());
        QTest::qWait(5); // read-outs keep their order by their start
    }
    const Run failed = collect({"--port", dir.filePath("no-such-port"), "--store", m_url, "--counter", "A"});
    QCOMPARE(failed.status, 2);
    if (!postgres()) {
        db = QSqlDatabase::addDatabase("QSQLITE", "test");
        db.setDatabaseName(m_dir.filePath("history.db"));
        QVERIFY(db.open());
    }
    QSqlQuery query(db);
    QVERIFY(query.exec("SELECT reply FROM qz7310_readout WHERE counter = 'B' ORDER BY started DESC"));
    QVERIFY(query.next());
    m_replyB = query.value(0).toByteArray();
}

// One row a counter, its last run; the failed one marked, its message on hover. A
// collector that stores while the viewer is open is not kept waiting, and its
// read-out shows at the next refresh.
void TestHistory::counters()
{
    HistoryWindow window;
    QString error;
    QVERIFY2(window.openStore(m_url, &error), qPrintable(error));
    CounterModel *model = window.counterModel();
    QCOMPARE(model->rowCount(), 2);
    const auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return model->index(row, column).data(role);
    };
    QCOMPARE(cell(0, CounterModel::Name).toString(), "A");
    QVERIFY(cell(0, CounterModel::LastResult).toString().startsWith("FAILED: port not opened (exit 2)"));
    QVERIFY(cell(0, CounterModel::Name, Qt::BackgroundRole).isValid());
    QVERIFY(cell(0, CounterModel::LastResult, Qt::ToolTipRole).toString().contains("no-such-port"));
    QCOMPARE(cell(0, CounterModel::Readouts).toString(), "2");
    QCOMPARE(cell(1, CounterModel::Name).toString(), "B");
    QCOMPARE(cell(1, CounterModel::LastResult).toString(), "saved");
    QVERIFY(!cell(1, CounterModel::Name, Qt::BackgroundRole).isValid());
    QCOMPARE(cell(1, CounterModel::Records).toString(), "24"); // 12 before the clear, 12 after
    QCOMPARE(cell(1, CounterModel::LastReadout).toString(),
             window.counterModel()->counters()[1].lastStarted.toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));

    window.selectCounter("A");
    QCOMPARE(window.readoutModel()->rowCount(), 2);
    const QModelIndex failed = window.readoutModel()->index(0, ReadoutModel::Result);
    QVERIFY(failed.data().toString().startsWith("FAILED"));
    QVERIFY(failed.data(Qt::ToolTipRole).toString().contains("no-such-port"));

    QTemporaryDir dir;
    Sim sim;
    QVERIFY(sim.start(dir.filePath("COM1"), {"--fast", "--records", "3"}));
    // Stored, not refused as busy (the viewer holds no lock between its reads).
    const Run r = collect({"--port", sim.device, "--store", m_url, "--counter", "C"});
    QVERIFY2(r.status == 0, r.err.constData());
    QCOMPARE(model->rowCount(), 2);
    window.refresh();
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(window.currentCounter(), "A");
    // News of the counter shown: its read-outs read again.
    const Run again = collect({"--port", sim.device, "--store", m_url, "--counter", "A"});
    QVERIFY2(again.status == 0, again.err.constData());
    window.refresh();
    QCOMPARE(window.readoutModel()->rowCount(), 3);
    QCOMPARE(cell(0, CounterModel::LastResult).toString(), "saved");
    QVERIFY(HistoryWindow::rememberedStores().contains(m_url));
}

void TestHistory::chart_data()
{
    QTest::addColumn<int>("daysAhead"); // the period: from today + daysAhead; -1 all
    QTest::addColumn<int>("points");
    QTest::newRow("whole history") << -1 << 24;
    QTest::newRow("from today") << 0 << 24;
    QTest::newRow("from tomorrow") << 1 << 0;
}

// The counts over time: a line per channel, every record a point while they are
// few, TOTAL's values the records' totals in the order read; a channel switched off
// is not drawn.
void TestHistory::chart()
{
    QFETCH(int, daysAhead);
    QFETCH(int, points);
    HistoryWindow window;
    window.resize(1000, 700);
    window.show();
    QVERIFY(window.openStore(m_url));
    window.selectCounter("B");
    window.setPeriod(daysAhead < 0 ? QDate() : QDate::currentDate().addDays(daysAhead));
    CountChart *chart = window.countChart();
    QCOMPARE(chart->shownCount(), points);
    QStringList names;
    for (int k = 0; k < Channels; ++k)
        names << chart->series(k)->name();
    QCOMPARE(names.join(' '), "CNTR1 CNTR2 CNTR3 CNTR4 CNTR5 TOTAL");
    const QList<QPointF> total = chart->series(TotalChannel)->points();
    QCOMPARE(total.size(), points);
    if (points == 0)
        return;
    // The last twelve are B's last read-out, its reply's frames in order.
    const QList<QByteArray> frames = frameReply(m_replyB).dataFrames;
    QCOMPARE(frames.size(), 12);
    for (int k = 0; k < 12; ++k) {
        QCOMPARE(total[12 + k].y(), double(recordValues(frames[k]).values[5]));
        QCOMPARE(chart->series(2)->points()[12 + k].y(), double(recordValues(frames[k]).values[2]));
        if (k > 0)
            QVERIFY(total[12 + k].x() > total[11 + k].x());
    }
    // The last record at the read-out's start, the others spread before it.
    QCOMPARE(qint64(total.last().x()), chart->history().readAt.last());
    QVERIFY(chart->pointText(23).contains(QStringLiteral("TOTAL: %1").arg(QLocale().toString(recordValues(frames[11]).values[5]))));
    chart->setChannelVisible(2, false);
    QVERIFY(chart->series(2)->points().isEmpty());
    QCOMPARE(chart->series(TotalChannel)->points().size(), points);
}

// One read-out's records: the window's table of its reply, and bars by record number.
void TestHistory::readout()
{
    HistoryWindow window;
    QVERIFY(window.openStore(m_url));
    window.selectCounter("B");
    const CounterTable *table = window.recordTable();
    QCOMPARE(table->text(0, 0), "No.");
    QCOMPARE(table->text(0, 6), "TOTAL");
    const QList<QByteArray> frames = frameReply(m_replyB).dataFrames;
    const RecordValues first = recordValues(frames[0]);
    QCOMPARE(table->text(1, 6), QString::number(first.values[5]));
    QVERIFY(table->text(13, 0).isEmpty());
    QBarSeries *bars = window.readoutChart()->bars();
    QCOMPARE(bars->count(), 0); // drawn when shown
    window.showReadoutTab();
    QCOMPARE(bars->count(), Channels);
    QCOMPARE(bars->barSets()[0]->label(), "TOTAL");
    QCOMPARE(bars->barSets()[0]->count(), 12);
    QCOMPARE(bars->barSets()[0]->at(0), double(first.values[5]));

    // Copied as tab-separated lines.
    window.recordView()->selectionModel()->select(QItemSelection(table->index(1, 0), table->index(2, 6)),
                                                  QItemSelectionModel::Select);
    window.copyRecords();
    const QStringList lines = QGuiApplication::clipboard()->text().split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0].split('\t').size(), 7);
    QCOMPARE(lines[0].split('\t')[6], table->text(1, 6));

    // The failed run's reply is empty: no records.
    window.selectCounter("A");
    for (const ReadoutRow &r : window.readoutModel()->readouts())
        if (r.failed())
            window.selectReadout(r.id);
    QVERIFY(window.recordTable()->text(1, 0).isEmpty());
    QCOMPARE(window.readoutChart()->bars()->barSets()[0]->count(), 0);
}

void TestHistory::exported_data()
{
    QTest::addColumn<QString>("counter");
    QTest::addColumn<int>("daysAhead");
    QTest::newRow("B, all") << "B" << -1;
    QTest::newRow("B, from today") << "B" << 0;
    QTest::newRow("B, from tomorrow") << "B" << 1;
    QTest::newRow("A") << "A" << -1;
}

// The chosen counter and period, byte for byte what the collector's --export writes.
void TestHistory::exported()
{
    QFETCH(QString, counter);
    QFETCH(int, daysAhead);
    HistoryWindow window;
    QVERIFY(window.openStore(m_url));
    window.selectCounter(counter);
    const QDate since = daysAhead < 0 ? QDate() : QDate::currentDate().addDays(daysAhead);
    window.setPeriod(since);
    QTemporaryDir out;
    QString error;
    QVERIFY2(window.exportTo(out.filePath("viewer.csv"), &error), qPrintable(error));
    QStringList args{"--store", m_url, "--export", "--counter", counter, "--output", out.filePath("collector.csv")};
    if (since.isValid())
        args << "--since" << since.toString(Qt::ISODate);
    const Run r = collect(args);
    QVERIFY2(r.status == 0, r.err.constData());
    QCOMPARE(fileBytes(out.filePath("viewer.csv")), fileBytes(out.filePath("collector.csv")));
    if (daysAhead <= 0)
        QVERIFY(fileBytes(out.filePath("viewer.csv")).contains(csvOfReply(m_replyB).mid(60)) == (counter == "B"));
}

void TestHistory::reduction_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("columns");
    QTest::newRow("fewer points than columns: all") << 50 << 100;
    QTest::newRow("many points: two a column") << 100000 << 100;
    QTest::newRow("many points, narrow") << 5000 << 7;
}

// Large histories are drawn from at most two points a pixel column, their peaks and
// dips kept.
void TestHistory::reduction()
{
    QFETCH(int, count);
    QFETCH(int, columns);
    QList<double> x, y;
    for (int k = 0; k < count; ++k) {
        x << k;
        y << (k * 7919 % 1000);
    }
    y[count / 3] = 5000; // a peak
    y[count / 2] = -5;   // a dip
    const QList<QPointF> points = reducedPoints(x, y, 0, count - 1, columns);
    if (count <= 2 * columns)
        QCOMPARE(points.size(), count);
    else
        QVERIFY(points.size() <= 2 * columns + 2);
    double low = 1e9, high = -1e9;
    for (int k = 0; k < points.size(); ++k) {
        low = std::min(low, points[k].y());
        high = std::max(high, points[k].y());
        if (k > 0)
            QVERIFY(points[k].x() > points[k - 1].x());
    }
    QCOMPARE(high, 5000.0);
    QCOMPARE(low, -5.0);
}

void TestHistory::opening_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("refused"); // the reason given; empty: it opens
    QTest::newRow("a password in the URL") << "postgresql://kato:secret@labdb/qz7310" << "password";
    QTest::newRow("newer tables") << "newer" << "newer than this program knows";
    QTest::newRow("writes refused") << "" << "";
    if (!postgres()) {
        QTest::newRow("no such file") << "none.db" << "there is no such file";
        QTest::newRow("not a store") << "empty.db" << "no table qz7310_schema";
        // Last: the store stays in WAL mode.
        QTest::newRow("in WAL mode") << "wal" << "";
    }
}

// Stores it cannot show are refused with the reason, and never changed or made; one
// it opens takes no write.
void TestHistory::opening()
{
    QFETCH(QString, store);
    QFETCH(QString, refused);
    QString url = m_url;
    if (store == "newer") {
        QVERIFY(sql("UPDATE qz7310_schema SET version = 9"));
    } else if (store == "wal") {
        QVERIFY(sql("PRAGMA journal_mode = WAL"));
    } else if (store.endsWith(".db")) {
        url = "sqlite:" + m_dir.filePath(store);
        if (store == "empty.db") {
            QFile empty(m_dir.filePath(store));
            QVERIFY(empty.open(QIODevice::WriteOnly));
        }
    } else if (!store.isEmpty()) {
        url = store;
    }
    HistoryWindow window;
    QString error;
    const bool opened = window.openStore(url, &error);
    if (store == "newer")
        QVERIFY(sql("UPDATE qz7310_schema SET version = 1"));
    QVERIFY2(opened == refused.isEmpty(), qPrintable(error));
    QVERIFY2(error.contains(refused), qPrintable(error));
    if (store == "none.db")
        QVERIFY(!QFile::exists(m_dir.filePath(store)));
    if (!opened)
        return;
    const int counters = window.counterModel()->rowCount();
    QVERIFY(counters >= 2);
    QSqlQuery write(window.store()->database());
    QVERIFY(!write.exec("UPDATE qz7310_schema SET version = version"));
    if (store == "wal") {
        // A collector stores beside the open viewer.
        QTemporaryDir dir;
        Sim sim;
        QVERIFY(sim.start(dir.filePath("COM1"), {"--fast", "--records", "2"}));
        const Run r = collect({"--port", sim.device, "--store", m_url, "--counter", "D"});
        QVERIFY2(r.status == 0, r.err.constData());
        window.refresh();
        QCOMPARE(window.counterModel()->rowCount(), counters + 1);
    }
}

QTEST_MAIN(TestHistory)
#include "test_history.moc"
