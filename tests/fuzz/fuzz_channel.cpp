// The message channel's argument conversion (MessageChannel::callArguments, toPlainValue): the
// fuzz bytes describe a method call's arguments as D-Bus typed values (basic types, variants,
// structures, arrays, dicts with any basic key, nested up to a bounded depth). The call is sent
// over a real D-Bus peer connection inside this process, so the channel's code gets the
// arguments exactly as they arrive from a bus: demarshalled by libdbus and Qt into
// QDBusArguments. Checked: no crash; the result is made of plain Qt values only (no D-Bus
// wrapper left at any depth); and it carries the values sent, in the shape the channel promises
// (see callArguments in src/engine/messagechannel.h).
#include "engine/messagechannel.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServer>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

using tessaway::MessageChannel;

// A structure with one variant field, "(v)": lets arrays hold structures.
struct OneField
{
    QDBusVariant field;
};
Q_DECLARE_METATYPE(OneField)

QDBusArgument &operator<<(QDBusArgument &arg, const OneField &s)
{
    arg.beginStructure();
    arg << s.field;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, OneField &s)
{
    arg.beginStructure();
    arg >> s.field;
    arg.endStructure();
    return arg;
}

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_channel: %s\n", what);
    std::abort();
}

class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint64_t bits(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | byte();
        return v;
    }
    QByteArray chunk(size_t max)
    {
        const size_t n = std::min<size_t>(byte() % (max + 1), m_size - std::min(m_pos, m_size));
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), qsizetype(n));
        m_pos += n;
        return out;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// One generated value: what is put on the wire, and the plain value the channel must make of it.
struct Value
{
    QVariant wire;
    QVariant plain;
    char code; // its D-Bus type's first character
    int signatureLength = 1; // of its type's signature (a variant's content has its own)
};

constexpr int maxDepth = 12; // containers and variants; D-Bus allows 64 (32 arrays, 32 structs)
constexpr int maxItems = 6;
// A signature holds at most 255 characters: the message's (all its arguments), and a variant
// content's. A value's type gets at most this many, so that three arguments fit. (libdbus does
// not check it while a value is written: a longer one corrupts its writer.)
constexpr int signatureBudget = 80;

const char *const signatures[] = {"s", "v", "a{sv}", "(iia{sv})", "aav", "a(v)", "ay", "x", "(y)"};

QString text(Reader &in)
{
    // Any bytes, read as UTF-8 (ill-formed sequences become U+FFFD); no NUL, which a D-Bus
    // string cannot carry.
    QString s = QString::fromUtf8(in.chunk(24));
    s.replace(QChar(0), QChar(u'0'));
    return s;
}

QString objectPath(Reader &in)
{
    static const char chars[] = "abcXYZ019_";
    QString path;
    const int segments = in.byte() % 4;
    for (int i = 0; i < segments; ++i) {
        path += u'/';
        const int n = 1 + in.byte() % 4;
        for (int j = 0; j < n; ++j)
            path += QChar::fromLatin1(chars[in.byte() % (sizeof chars - 1)]);
    }
    return path.isEmpty() ? QStringLiteral("/") : path;
}

// Basic types (also what dict keys may be). `plain` is what Qt makes of the type on arrival.
Value basic(Reader &in)
{
    switch (in.byte() % 12) {
    case 0: { const uchar v = uchar(in.byte()); return {QVariant::fromValue(v), QVariant::fromValue(v), 'y'}; }
    case 1: { const bool v = in.byte() & 1; return {v, v, 'b'}; }
    case 2: { const short v = short(in.bits(2)); return {QVariant::fromValue(v), QVariant::fromValue(v), 'n'}; }
    case 3: { const ushort v = ushort(in.bits(2)); return {QVariant::fromValue(v), QVariant::fromValue(v), 'q'}; }
    case 4: { const int v = int(in.bits(4)); return {v, v, 'i'}; }
    case 5: { const uint v = uint(in.bits(4)); return {v, v, 'u'}; }
    case 6: { const qlonglong v = qlonglong(in.bits(8)); return {v, v, 'x'}; }
    case 7: { const qulonglong v = in.bits(8); return {v, v, 't'}; }
    case 8: {
        const uint64_t b = in.bits(8);
        double v;
        std::memcpy(&v, &b, sizeof v);
        return {v, v, 'd'};
    }
    case 9: { const QString v = objectPath(in); return {QVariant::fromValue(QDBusObjectPath(v)), v, 'o'}; }
    case 10: {
        const QString v = QString::fromLatin1(signatures[in.byte() % std::size(signatures)]);
        return {QVariant::fromValue(QDBusSignature(v)), v, 'g'};
    }
    default: { const QString v = text(in); return {v, v, 's'}; }
    }
}

QString keyText(const QVariant &plainKey) { return plainKey.toString(); }

QVariant writeArg(const std::function<void(QDBusArgument &)> &write)
{
    QDBusArgument arg;
    write(arg);
    return QVariant::fromValue(arg);
}

Value any(Reader &in, int depth, int budget = signatureBudget);

// A variant's content, whose signature is its own.
Value variant(Reader &in, int depth)
{
    Value inner = any(in, depth + 1);
    return {QVariant::fromValue(QDBusVariant(inner.wire)), inner.plain, 'v'};
}

// A value whose type's signature has at most `budget` characters.
Value any(Reader &in, int depth, int budget)
{
    // The longest fixed container signature below is "aa{sv}".
    if (depth >= maxDepth || in.atEnd() || budget < 6)
        return basic(in);
    const int kind = in.byte() % 10;
    const int n = in.byte() % (maxItems + 1);
    switch (kind) {
    case 0:
    case 1:
    case 2:
        return basic(in);
    case 3:
        return variant(in, depth);
    case 4: { // a structure of any fields; D-Bus has no empty structure
        QVariantList plain;
        QList<QVariant> fields;
        int length = 2; // the parentheses
        for (int i = 0; i < std::max(n, 1) && length < budget; ++i) {
            Value f = any(in, depth + 1, budget - length);
            fields << f.wire;
            plain << f.plain;
            length += f.signatureLength;
        }
        return {writeArg([&](QDBusArgument &a) {
                    a.beginStructure();
                    for (const QVariant &f : fields)
                        a.appendVariant(f);
                    a.endStructure();
                }),
                plain, '(', length};
    }
    case 5: { // an array of one basic type
        Value first = basic(in);
        QList<QVariant> items;
        QVariantList plain;
        for (int i = 0; i < n; ++i) {
            Value v = first;
            if (i > 0) {
                do v = basic(in); while (v.code != first.code && !in.atEnd());
                if (v.code != first.code)
                    break;
            }
            items << v.wire;
            plain << v.plain;
        }
        const QMetaType type = first.wire.metaType();
        return {writeArg([&](QDBusArgument &a) {
                    a.beginArray(type);
                    for (const QVariant &v : items)
                        a.appendVariant(v);
                    a.endArray();
                }),
                plain, 'a', 2};
    }
    case 6: { // av, aav, aa{sv} or a(v): arrays of containers
        const int element = in.byte() % 4;
        QList<QVariant> items;
        QVariantList plain;
        for (int i = 0; i < n; ++i) {
            Value v = variant(in, depth + 1);
            switch (element) {
            case 0: items << v.wire; break;
            case 1: items << QVariant(QVariantList{v.wire}); v.plain = QVariantList{v.plain}; break;
            case 2: {
                const QString key = text(in);
                items << QVariant(QVariantMap{{key, v.wire}});
                v.plain = QVariantMap{{key, v.plain}};
                break;
            }
            default: items << QVariant::fromValue(OneField{v.wire.value<QDBusVariant>()}); v.plain = QVariantList{v.plain}; break;
            }
            plain << v.plain;
        }
        const QMetaType type = element == 0   ? QMetaType::fromType<QDBusVariant>()
                               : element == 1 ? QMetaType::fromType<QVariantList>()
                               : element == 2 ? QMetaType::fromType<QVariantMap>()
                                              : QMetaType::fromType<OneField>();
        const int length = element == 0 ? 2 : element == 1 ? 3 : element == 2 ? 6 : 4; // av aav aa{sv} a(v)
        return {writeArg([&](QDBusArgument &a) {
                    a.beginArray(type);
                    for (const QVariant &v : items)
                        a.appendVariant(v);
                    a.endArray();
                }),
                plain, 'a', length};
    }
    default: { // a dict: a basic key type, values in variants; keys may repeat (the last wins)
        Value firstKey = basic(in);
        QList<std::pair<QVariant, QVariant>> entries;
        QVariantMap plain;
        for (int i = 0; i < n; ++i) {
            Value k = firstKey;
            if (i > 0) {
                do k = basic(in); while (k.code != firstKey.code && !in.atEnd());
                if (k.code != firstKey.code)
                    break;
            }
            Value v = variant(in, depth + 1);
            entries << std::pair{k.wire, v.wire};
            plain.insert(keyText(k.plain), v.plain);
        }
        const QMetaType keyType = firstKey.wire.metaType();
        Value out{writeArg([&](QDBusArgument &a) {
                      a.beginMap(keyType, QMetaType::fromType<QDBusVariant>());
                      for (const auto &[k, v] : entries) {
                          a.beginMapEntry();
                          a.appendVariant(k);
                          a.appendVariant(v);
                          a.endMapEntry();
                      }
                      a.endMap();
                  }),
                  plain, '{', 5}; // a{kv}
        // Remember the key's type for the top-level rule.
        out.code = firstKey.code == 's' || firstKey.code == 'o' || firstKey.code == 'g' ? '{' : '#';
        return out;
    }
    }
}

// What the channel promises to make of the call's arguments (callArguments).
std::optional<QVariant> expected(const QList<Value> &args)
{
    if (args.isEmpty())
        return std::nullopt;
    if (args.size() > 1) {
        QVariantList all;
        for (const Value &v : args)
            all << v.plain;
        return QVariant(all);
    }
    // Only a dict with text keys stays a map; any other map (keys that are not texts, a map in
    // a variant) is the list of its values.
    const Value &only = args.first();
    if (only.code != '{' && only.plain.typeId() == QMetaType::QVariantMap)
        return QVariant(QVariantList(only.plain.toMap().values()));
    return only.plain;
}

// Byte arrays and text lists arrive as QByteArray and QStringList where Qt makes them so; as
// lists of bytes and texts elsewhere. Both are plain: compare them as lists.
QVariant normalized(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::QByteArray: {
        QVariantList out;
        for (char c : v.toByteArray())
            out << QVariant::fromValue(uchar(c));
        return out;
    }
    case QMetaType::QStringList: {
        QVariantList out;
        for (const QString &s : v.toStringList())
            out << s;
        return out;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const QVariant &e : v.toList())
            out << normalized(e);
        return out;
    }
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            out.insert(it.key(), normalized(it.value()));
        return out;
    }
    default:
        return v;
    }
}

bool isPlain(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: case QMetaType::UChar: case QMetaType::Short: case QMetaType::UShort:
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::QString: case QMetaType::QByteArray: case QMetaType::QStringList:
        return true;
    case QMetaType::QVariantList:
        for (const QVariant &e : v.toList())
            if (!isPlain(e))
                return false;
        return true;
    case QMetaType::QVariantMap: {
        const QVariantMap m = v.toMap();
        for (const QVariant &e : m)
            if (!isPlain(e))
                return false;
        return true;
    }
    default:
        return false;
    }
}

bool same(const QVariant &a, const QVariant &b)
{
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    }
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i]))
                return false;
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap(), y = b.toMap();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it)
            if (!same(it.value(), y.value(it.key())))
                return false;
        return true;
    }
    default:
        return a == b;
    }
}

// The receiving end: keeps the call as it arrived.
class Receiver : public QDBusVirtualObject
{
public:
    std::optional<QDBusMessage> received;
    QEventLoop *loop = nullptr;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        received = message;
        if (loop)
            loop->quit();
        return true;
    }
    QString introspect(const QString &) const override { return QString(); }
};

QDBusServer *server = nullptr;
Receiver *receiver = nullptr;
std::optional<QDBusConnection> client;

void quiet(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(msg));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler(quiet);
    new QCoreApplication(*argc, *argv);
    qDBusRegisterMetaType<OneField>();
    receiver = new Receiver;
    server = new QDBusServer(QStringLiteral("unix:tmpdir=/tmp"));
    if (!server->isConnected())
        fail("no D-Bus peer server");
    std::optional<QDBusConnection> serverSide;
    QObject::connect(server, &QDBusServer::newConnection, [&](const QDBusConnection &c) {
        serverSide = c;
        serverSide->registerVirtualObject(QString::fromLatin1(MessageChannel::objectPath), receiver,
                                          QDBusConnection::SingleNode);
    });
    client = QDBusConnection::connectToPeer(server->address(), QStringLiteral("fuzz-client"));
    for (int i = 0; i < 500 && !serverSide; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    if (!client->isConnected() || !serverSide)
        fail("the peer connection did not come up");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    QList<Value> args;
    const int count = in.byte() % 4;
    for (int i = 0; i < count; ++i)
        args << any(in, 0);
    QList<QVariant> wire;
    for (const Value &v : args)
        wire << v.wire;

    QDBusMessage call = QDBusMessage::createMethodCall(QString(), QString::fromLatin1(MessageChannel::objectPath),
                                                       QStringLiteral("com.brannox.demo.vpn"),
                                                       QStringLiteral("statusChanged"));
    call.setArguments(wire);
    call.setAutoStartService(false);
    receiver->received.reset();
    if (!client->send(call))
        return 0; // too big or too deep for D-Bus: never reaches anyone
    QEventLoop loop;
    receiver->loop = &loop;
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!receiver->received)
        loop.exec();
    receiver->loop = nullptr;
    if (!receiver->received)
        fail("a call that was sent never arrived");

    const std::optional<QVariant> got = MessageChannel::callArguments(*receiver->received);
    const std::optional<QVariant> want = expected(args);
    if (got.has_value() != want.has_value()) {
        std::fprintf(stderr, "sent %lld arguments (%s), received %lld (%s)\n", qlonglong(wire.size()),
                     qPrintable(call.signature()), qlonglong(receiver->received->arguments().size()),
                     qPrintable(receiver->received->signature()));
        fail("arguments present on one side only");
    }
    if (!got)
        return 0;
    if (!isPlain(*got))
        fail("a D-Bus type is left in the converted arguments");
    if (!same(normalized(*got), normalized(*want)))
        fail("the converted arguments differ from those sent");
    return 0;
}
