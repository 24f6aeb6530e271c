#include "profiles/securestore.h"
#include "profiles/securestore_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThreadPool>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaway {

int StoreFiles::makeFolder(const QByteArray &path, mode_t mode)
{
    return ::mkdir(path.constData(), mode);
}

int StoreFiles::openFolder(const QByteArray &path)
{
    return ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int StoreFiles::makeTempFile(QByteArray &pathTemplate)
{
    return ::mkostemp(pathTemplate.data(), O_CLOEXEC);
}

ssize_t StoreFiles::write(int fd, const char *data, std::size_t size)
{
    return ::write(fd, data, size);
}

int StoreFiles::sync(int fd)
{
    return ::fsync(fd);
}

int StoreFiles::close(int fd)
{
    return ::close(fd);
}

int StoreFiles::rename(const QByteArray &from, const QByteArray &to)
{
    return ::rename(from.constData(), to.constData());
}

int StoreFiles::remove(const QByteArray &path)
{
    return ::unlink(path.constData());
}

FileKey::~FileKey()
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

FileKey FileKey::random()
{
    FileKey key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
        throw StoreError(StoreError::Kind::io,
                         QStringLiteral("The system's random source failed while making the key "
                                        "of the encrypted settings."));
    return key;
}

namespace {

// File layout: header (magic, format version) | nonce | ciphertext | GCM tag.
// The header is authenticated as additional data, so a changed version fails the tag as well.
constexpr char magic[] = {'T', 'S', 'W', 'S', 'T', 'O', 'R', 'E'};
constexpr int magicSize = sizeof(magic);
constexpr quint16 formatVersion = 1;
constexpr int headerSize = magicSize + 2;
constexpr int nonceSize = 12;
constexpr int tagSize = 16;

// Temp files of a write in progress: "<file name>.tmp-XXXXXX" next to the store file.
QString tempPrefix(const QString &path)
{
    return QFileInfo(path).fileName() + QStringLiteral(".tmp-");
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

StoreError ioError(const QString &what, const QString &path, int err)
{
    const QString cause = errnoText(err);
    return StoreError(StoreError::Kind::io, QStringLiteral("%1 %2 failed: %3.").arg(what, path, cause), cause);
}

StoreError corrupt(const QString &path, const QString &why)
{
    return StoreError(StoreError::Kind::corrupt,
                      QStringLiteral("The encrypted settings file %1 %2. It was left as it is: "
                                     "restore it from a backup, or move it away to start with "
                                     "empty settings.").arg(path, why));
}

StoreError unknownFormat(const QString &path, const QString &why)
{
    return StoreError(StoreError::Kind::unknownFormat,
                      QStringLiteral("The file %1 is not an encrypted settings file this version "
                                     "can read (%2). It was left as it is; if it comes from a newer "
                                     "version, use that version.").arg(path, why));
}

struct Cipher
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

QByteArray header()
{
    QByteArray h(magic, magicSize);
    h.append(char(formatVersion >> 8));
    h.append(char(formatVersion & 0xff));
    return h;
}

QByteArray encrypt(const QByteArray &plain, const FileKey &key)
{
    const QByteArray head = header();
    QByteArray out(headerSize + nonceSize + plain.size() + tagSize, Qt::Uninitialized);
    std::memcpy(out.data(), head.constData(), headerSize);
    auto *nonce = reinterpret_cast<unsigned char *>(out.data() + headerSize);
    auto *body = nonce + nonceSize;
    auto *tag = body + plain.size();
    const auto fail = [] {
        return StoreError(StoreError::Kind::io,
                          QStringLiteral("Encrypting the settings failed (OpenSSL)."));
    };
    // A fresh random nonce per write: a GCM nonce must never repeat under one key.
    if (RAND_bytes(nonce, nonceSize) != 1)
        throw fail();

    Cipher c;
    int len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) != 1
        || EVP_EncryptUpdate(c.ctx, nullptr, &len,
                             reinterpret_cast<const unsigned char *>(head.constData()), headerSize)
               != 1
        || EVP_EncryptUpdate(c.ctx, body, &len,
                             reinterpret_cast<const unsigned char *>(plain.constData()),
                             static_cast<int>(plain.size()))
               != 1
        || EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tagSize, tag) != 1)
        throw fail();
    return out;
}

// Checks the header and the size, without the key: a file we cannot read must be recognised
// before anything is asked of the keyring.
void checkLayout(const QByteArray &bytes, const QString &path)
{
    const QByteArray m(magic, magicSize);
    if (bytes.size() < headerSize) {
        if (m.startsWith(bytes) || bytes.startsWith(m))
            throw corrupt(path, QStringLiteral("is truncated (%1 bytes)").arg(bytes.size()));
        throw unknownFormat(path, QStringLiteral("it does not start with the settings header"));
    }
    if (!bytes.startsWith(m))
        throw unknownFormat(path, QStringLiteral("it does not start with the settings header"));
    const quint16 version = quint16((quint8(bytes[magicSize]) << 8) | quint8(bytes[magicSize + 1]));
    if (version != formatVersion)
        throw unknownFormat(path, QStringLiteral("format version %1, this version reads %2")
                                      .arg(version).arg(formatVersion));
    if (bytes.size() < headerSize + nonceSize + tagSize)
        throw corrupt(path, QStringLiteral("is truncated (%1 bytes)").arg(bytes.size()));
}

// Decrypts the body of `bytes` (a file that passed checkLayout) where it lies, and gives where
// the plain text is in it. A large store is read without a second buffer of its size. Throws
// (with `bytes` wiped) when the authentication check fails.
QByteArrayView decryptInPlace(QByteArray &bytes, const FileKey &key, const QString &path)
{
    auto *head = reinterpret_cast<unsigned char *>(bytes.data());
    auto *nonce = head + headerSize;
    auto *body = nonce + nonceSize;
    const int bodySize = int(bytes.size()) - headerSize - nonceSize - tagSize;
    auto *tag = body + bodySize;

    Cipher c;
    int len = 0;
    int total = 0;
    bool ok = c.ctx
        && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1
        && EVP_DecryptUpdate(c.ctx, nullptr, &len, head, headerSize) == 1
        && EVP_DecryptUpdate(c.ctx, body, &len, body, bodySize) == 1;
    total = len;
    ok = ok
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tagSize, tag) == 1
        && EVP_DecryptFinal_ex(c.ctx, body + total, &len) == 1;
    if (!ok) {
        wipe(bytes);
        throw corrupt(path, QStringLiteral("is damaged or has been changed (its authentication "
                                           "check failed, or it was encrypted with another key)"));
    }
    return QByteArrayView(reinterpret_cast<const char *>(body), bodySize);
}

// A setting's text, kept in UTF-8 (a long profile list is not copied into UTF-16 and back);
// one that UTF-8 cannot hold (a lone surrogate, from a \\u escape) is kept as it is.
struct Text
{
    QByteArray utf8;
    std::optional<QString> utf16; // set: the text, which UTF-8 cannot hold

    static Text of(const QString &text)
    {
        if (text.isValidUtf16())
            return Text{text.toUtf8(), std::nullopt};
        return Text{QByteArray(), text};
    }
    QString toString() const
    {
        if (utf16)
            return *utf16;
        // A byte order mark at the start is part of the text.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        return decoder.decode(utf8);
    }
    QByteArray toUtf8() const { return utf16 ? utf16->toUtf8() : utf8; }
};
using Values = std::map<QString, Text>;

// `text` (UTF-8) as a JSON string at the end of `out`.
void appendJsonText(QByteArray &out, QByteArrayView text)
{
    static const char hexDigits[] = "0123456789abcdef";
    out.append('"');
    const char *run = text.data();
    const char *const end = text.data() + text.size();
    for (const char *at = run; at != end; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(run, at - run);
        run = at + 1;
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
            out.append(escaped, 6);
        }
        }
    }
    out.append(run, end - run);
    out.append('"');
}

// The settings map as compact JSON: an object of texts.
QByteArray encode(const Values &values)
{
    qsizetype size = 2;
    for (const auto &[k, v] : values)
        size += k.size() * 3 + (v.utf16 ? v.utf16->size() * 6 : v.utf8.size()) + 8;
    QByteArray out;
    out.reserve(size + size / 16);
    out.append('{');
    bool first = true;
    for (const auto &[k, v] : values) {
        if (!std::exchange(first, false))
            out.append(',');
        QByteArray name = k.toUtf8();
        appendJsonText(out, name);
        out.append(':');
        if (v.utf16) {
            // As QJsonDocument writes it.
            const QByteArray one = QJsonDocument(QJsonArray{*v.utf16}).toJson(QJsonDocument::Compact);
            out.append(one.constData() + 1, one.size() - 2);
        } else {
            appendJsonText(out, v.utf8);
        }
    }
    out.append('}');
    return out;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing beyond
// U+10FFFF), as Qt's decoder takes it.
bool isUtf8(QByteArrayView text)
{
    const auto *at = reinterpret_cast<const unsigned char *>(text.data());
    const auto *const end = at + text.size();
    while (at != end) {
        const unsigned char c = *at;
        if (c < 0x80) {
            ++at;
            continue;
        }
        int more;
        unsigned char low = 0x80, high = 0xBF; // the bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (end - at <= more || at[1] < low || at[1] > high)
            return false;
        for (int i = 2; i <= more; ++i) {
            if ((at[i] & 0xC0) != 0x80)
                return false;
        }
        at += more + 1;
    }
    return true;
}

// The settings map as encode() writes it (a JSON object of texts), read without QJsonDocument,
// which takes several times as long over the one long text in it (the profile list, whose own
// quotes are all escaped). Gives nothing for anything it does not take (another value type, a
// repeated name, bytes that are not UTF-8, a syntax error); the file is then read again
// through QJsonDocument, which gives the error or the map.
class MapReader
{
public:
    // A setting as read: its name, and its value's UTF-8, unescaped where it lay in the text.
    using Entry = std::pair<QString, QByteArrayView>;

    // Reads `text` and unescapes its texts where they lie: `text` is changed.
    MapReader(char *text, qsizetype size)
        : m_at(text), m_end(text + size)
    {
    }

    // The settings in the order of the text, names not yet checked for repeats.
    std::optional<std::vector<Entry>> read()
    {
        std::vector<Entry> entries;
        skipSpace();
        if (!take('{'))
            return std::nullopt;
        skipSpace();
        if (take('}'))
            return finish(std::move(entries));
        for (;;) {
            QString name;
            QByteArrayView value;
            skipSpace();
            if (!text(name))
                return std::nullopt;
            skipSpace();
            if (!take(':'))
                return std::nullopt;
            skipSpace();
            if (!utf8Text(value))
                return std::nullopt;
            entries.emplace_back(std::move(name), value);
            skipSpace();
            if (take('}'))
                return finish(std::move(entries));
            if (!take(','))
                return std::nullopt;
        }
    }

private:
    std::optional<std::vector<Entry>> finish(std::vector<Entry> entries)
    {
        skipSpace();
        if (m_at != m_end)
            return std::nullopt;
        return entries;
    }

    void skipSpace()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }

    bool take(char c)
    {
        if (m_at == m_end || *m_at != c)
            return false;
        ++m_at;
        return true;
    }

    static int hex(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool unit(char32_t &out)
    {
        if (m_end - m_at < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(*m_at++);
            if (h < 0)
                return false;
            out = out * 16 + char32_t(h);
        }
        return true;
    }

    // Writes `c` as UTF-8 at m_out.
    void putUtf8(char32_t c)
    {
        if (c < 0x80) {
            *m_out++ = char(c);
        } else if (c < 0x800) {
            *m_out++ = char(0xC0 | (c >> 6));
            *m_out++ = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *m_out++ = char(0xE0 | (c >> 12));
            *m_out++ = char(0x80 | ((c >> 6) & 0x3F));
            *m_out++ = char(0x80 | (c & 0x3F));
        } else {
            *m_out++ = char(0xF0 | (c >> 18));
            *m_out++ = char(0x80 | ((c >> 12) & 0x3F));
            *m_out++ = char(0x80 | ((c >> 6) & 0x3F));
            *m_out++ = char(0x80 | (c & 0x3F));
        }
    }

    // A text decoded: a name.
    bool text(QString &out)
    {
        QByteArrayView raw;
        if (!unescaped(raw))
            return false;
        // A byte order mark at the start of a text is part of it, as JSON has it.
        QStringDecoder utf8(QStringDecoder::Utf8,
                            QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        out = utf8.decode(raw);
        return !utf8.hasError();
    }

    // A text kept in UTF-8: a value.
    bool utf8Text(QByteArrayView &out)
    {
        return unescaped(out) && isUtf8(out);
    }

    // The unescaped text is written over the text being read, from its start: no escape sequence
    // is shorter than what it stands for, so the writing never overtakes the reading.
    bool unescaped(QByteArrayView &out)
    {
        if (!take('"'))
            return false;
        char *const start = m_at;
        m_out = start;
        for (;;) {
            char *run = m_at;
            while (m_at != m_end && *m_at != '"' && *m_at != '\\' && static_cast<unsigned char>(*m_at) >= 0x20)
                ++m_at;
            if (m_out != run)
                std::memmove(m_out, run, size_t(m_at - run));
            m_out += m_at - run;
            if (m_at == m_end || static_cast<unsigned char>(*m_at) < 0x20)
                return false;
            if (*m_at++ == '"')
                break;
            if (m_at == m_end)
                return false;
            switch (*m_at++) {
            case '"': *m_out++ = '"'; break;
            case '\\': *m_out++ = '\\'; break;
            case '/': *m_out++ = '/'; break;
            case 'b': *m_out++ = '\b'; break;
            case 'f': *m_out++ = '\f'; break;
            case 'n': *m_out++ = '\n'; break;
            case 'r': *m_out++ = '\r'; break;
            case 't': *m_out++ = '\t'; break;
            case 'u': {
                char32_t c = 0;
                if (!unit(c))
                    return false;
                if (c >= 0xDC00 && c <= 0xDFFF)
                    return false;
                if (c >= 0xD800 && c <= 0xDBFF) {
                    char32_t low = 0;
                    if (!take('\\') || !take('u') || !unit(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                }
                putUtf8(c);
                break;
            }
            default:
                return false;
            }
        }
        out = QByteArrayView(start, m_out - start);
        return true;
    }

    char *m_at;
    char *const m_end;
    char *m_out = nullptr; // where the next unescaped byte goes
};

// From this length on, a setting keeps the buffer it was read in rather than a copy (a long
// profile list: a second buffer of its size would be written page by page for the first time).
constexpr qsizetype keepBufferFrom = 256 * 1024;

// The settings map of `entries`, which MapReader read from the plain text in `bytes`. Each value
// is copied, except the longest when it is long: that one keeps `bytes` itself, in which all but
// the value is wiped. Either way no other plain text is left in `bytes`. None when a name repeats
// (the text then goes to QJsonDocument, whose answer stands).
std::optional<Values> valuesOf(const std::vector<MapReader::Entry> &entries, QByteArray &bytes)
{
    const MapReader::Entry *longest = nullptr;
    for (const MapReader::Entry &entry : entries) {
        if (!longest || entry.second.size() > longest->second.size())
            longest = &entry;
    }
    if (longest && longest->second.size() < keepBufferFrom)
        longest = nullptr;
    Values values;
    for (const MapReader::Entry &entry : entries) {
        if (&entry != longest && !values.emplace(entry.first, Text{entry.second.toByteArray(), std::nullopt}).second)
            return std::nullopt;
    }
    if (longest) {
        if (values.count(longest->first))
            return std::nullopt;
        const qsizetype from = longest->second.data() - bytes.constData();
        const qsizetype size = longest->second.size();
        OPENSSL_cleanse(bytes.data(), size_t(from));
        OPENSSL_cleanse(bytes.data() + from + size, size_t(bytes.size() - from - size));
        QByteArray kept = std::move(bytes);
        kept.remove(0, from); // only moves where the text begins: not shared, nothing is copied
        kept.truncate(size);
        values.emplace(longest->first, Text{std::move(kept), std::nullopt});
    }
    return values;
}

// The settings map read by QJsonDocument: every shape JSON allows, and the error for a text
// that is not a map of texts.
Values decodeJson(QByteArrayView plain, const QString &path)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(plain.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw corrupt(path, QStringLiteral("holds content that is not a settings map"));
    Values values;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            throw corrupt(path, QStringLiteral("holds a setting that is not text"));
        values.emplace(it.key(), Text::of(it.value().toString()));
    }
    return values;
}

// `size` bytes, not yet written. Where a large one covers whole 2 MiB pages they are offered to
// the kernel as transparent huge pages: first written, the file of a store of thousands of
// profiles would otherwise take one page fault for every 4 KiB (bench/README.md).
QByteArray freshBuffer(qsizetype size)
{
    QByteArray buffer(size, Qt::Uninitialized);
#if defined(MADV_HUGEPAGE)
    constexpr quintptr hugePage = 2 * 1024 * 1024;
    const auto at = reinterpret_cast<quintptr>(buffer.data());
    const quintptr begin = (at + hugePage - 1) & ~(hugePage - 1);
    const quintptr end = (at + quintptr(size)) & ~(hugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE); // a hint only
#endif
    return buffer;
}

QByteArray readWholeFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ioError(QStringLiteral("Opening"), path, errno);
    // Read into a buffer of the file's size (one more byte shows a file that grew meanwhile);
    // growing by small appends costs more than the decryption of a large store.
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw ioError(QStringLiteral("Reading"), path, err);
    }
    QByteArray bytes = freshBuffer(qsizetype(st.st_size > 0 ? st.st_size : 0) + 1);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() + qMax<qsizetype>(bytes.size() / 2, 16384));
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            throw ioError(QStringLiteral("Reading"), path, err);
        }
        if (n == 0)
            break;
        filled += n;
    }
    ::close(fd);
    bytes.truncate(filled);
    return bytes;
}

// Flushes the entries of `dir` (a file renamed into it, a folder made in it) to the disk.
void syncFolder(StoreFiles &files, const QString &dir)
{
    const int fd = files.openFolder(QFile::encodeName(dir));
    if (fd < 0)
        throw ioError(QStringLiteral("Opening the folder"), dir, errno);
    const int synced = files.sync(fd);
    const int err = errno;
    files.close(fd);
    if (synced != 0)
        throw ioError(QStringLiteral("Flushing the folder"), dir, err);
}

// Makes `dir` and every missing folder above it (mode 0700), each followed by a flush of the
// folder it was made in: until then a power loss can take the new folder, and the file later
// written into it, away again.
void makeFolders(StoreFiles &files, const QString &dir)
{
    QStringList missing;
    for (QString at = QDir::cleanPath(dir); !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            break;
        at = parent;
    }
    for (const QString &folder : std::as_const(missing)) {
        // Another process may have made it meanwhile; its entry is flushed all the same.
        if (files.makeFolder(QFile::encodeName(folder), 0700) != 0 && errno != EEXIST)
            throw ioError(QStringLiteral("Creating the folder"), folder, errno);
        syncFolder(files, QFileInfo(folder).path());
    }
}

// Temp file (0600) in the same folder, write, fsync, rename over the file. When this returns the
// new file is in place; when it throws the old one is untouched. The rename is durable only once
// the folder is flushed (syncFolder), which the caller does next: a crash at any point leaves
// either the old or the new file whole.
void replaceFile(StoreFiles &files, const QString &path, const QByteArray &bytes)
{
    const QString dir = QFileInfo(path).absolutePath();
    makeFolders(files, dir);

    QByteArray temp = QFile::encodeName(dir + QLatin1Char('/') + tempPrefix(path)) + "XXXXXX";
    const int fd = files.makeTempFile(temp);
    if (fd < 0)
        throw ioError(QStringLiteral("Creating a temporary file in"), dir, errno);
    const auto failWith = [&](const QString &what, int err) {
        files.close(fd);
        files.remove(temp);
        return ioError(what, path, err);
    };
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = files.write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw failWith(QStringLiteral("Writing"), errno);
        }
        done += n;
    }
    if (files.sync(fd) != 0)
        throw failWith(QStringLiteral("Flushing"), errno);
    if (files.close(fd) != 0) {
        const int err = errno;
        files.remove(temp);
        throw ioError(QStringLiteral("Closing"), path, err);
    }
    if (files.rename(temp, QFile::encodeName(path)) != 0) {
        const int err = errno;
        files.remove(temp);
        throw ioError(QStringLiteral("Replacing"), path, err);
    }
}

void removeLeftoverTempFiles(const QString &path)
{
    const QFileInfo info(path);
    QDir dir = info.absoluteDir();
    const QString prefix = tempPrefix(path);
    const auto entries = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : entries) {
        if (name.startsWith(prefix))
            dir.remove(name);
    }
}

} // namespace

// Everything here is touched only by jobs on the pool's single thread, one job at a time.
struct SecureStore::Worker
{
    Worker(const QString &filePath, std::unique_ptr<KeyProvider> keys,
           std::unique_ptr<StoreFiles> fileCalls)
        : path(QFileInfo(filePath).absoluteFilePath())
        , provider(std::move(keys))
        , files(std::move(fileCalls))
    {
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
    }

    template <typename T, typename Job>
    QFuture<T> run(Job job)
    {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> future = promise->future();
        promise->start();
        pool.start([promise, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<T>)
                    job();
                else
                    promise->addResult(job());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    // The settings map of the file's `bytes` (checked by checkLayout), which are wiped.
    Values readValues(QByteArray &bytes, const FileKey &fileKey)
    {
        std::optional<Values> read;
        try {
            const QByteArrayView plain = decryptInPlace(bytes, fileKey, path);
            if (const auto entries = MapReader(bytes.data() + (plain.data() - bytes.constData()), plain.size()).read())
                read = valuesOf(*entries, bytes);
        } catch (...) {
            wipe(bytes);
            throw;
        }
        wipe(bytes);
        if (read)
            return std::move(*read);
        // Something the quick reader does not take, and it has unescaped part of the text in
        // place: the file is read again for QJsonDocument, which gives the map or the error.
        QByteArray again = readWholeFile(path);
        checkLayout(again, path);
        try {
            Values map = decodeJson(decryptInPlace(again, fileKey, path), path);
            wipe(again);
            return map;
        } catch (...) {
            wipe(again);
            throw;
        }
    }

    void open()
    {
        if (openError)
            std::rethrow_exception(openError);
        if (opened)
            return;
        try {
            struct stat st{};
            const QByteArray native = QFile::encodeName(path);
            if (::stat(native.constData(), &st) == 0) {
                QByteArray bytes = readWholeFile(path);
                checkLayout(bytes, path);
                std::optional<FileKey> found = provider->load();
                if (!found)
                    throw keyMissing();
                values = readValues(bytes, *found);
                key = std::move(found);
            } else if (errno == ENOENT) {
                // No file: a first start, or a key saved by a write that never reached the disk.
                // Either way the key (if any) is reused; a new one is made by the first write.
                key = provider->load();
            } else {
                throw ioError(QStringLiteral("Checking"), path, errno);
            }
            removeLeftoverTempFiles(path);
            opened = true;
        } catch (...) {
            openError = std::current_exception();
            throw;
        }
    }

    std::optional<QByteArray> readUtf8(const QString &name)
    {
        open();
        const auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second.toUtf8();
    }

    std::optional<QString> read(const QString &name)
    {
        open();
        const auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second.toString();
    }

    // The change goes into memory first and stays there when the file cannot take it: reads
    // see it, and every later write stores the whole map again, with it (see unsavedReason).
    void write(const QString &name, const QString &value)
    {
        open();
        values[name] = Text::of(value);
        save();
    }

    // Writes the map as it is in memory. A failure marks it unsaved until a save succeeds.
    void save()
    {
        try {
            if (!key) {
                // Neither key nor file exists: the only case in which a key is made. The key goes
                // to the keyring before the file exists, so a file never exists without its key.
                FileKey fresh = FileKey::random();
                provider->save(fresh);
                key = std::move(fresh);
            }
            QByteArray plain = encode(values);
            QByteArray sealed;
            try {
                sealed = encrypt(plain, *key);
            } catch (...) {
                wipe(plain);
                throw;
            }
            wipe(plain);
            replaceFile(*files, path, sealed);
        } catch (const StoreError &error) {
            unsavedReason = error.cause().isEmpty() ? error.message() : error.cause();
            throw;
        } catch (const std::exception &error) {
            unsavedReason = QString::fromUtf8(error.what());
            throw;
        }
        // The new file is in place: memory and file agree, even when the folder cannot be
        // flushed.
        unsavedReason.clear();
        try {
            syncFolder(*files, QFileInfo(path).absolutePath());
        } catch (const StoreError &error) {
            throw StoreError(error.kind(),
                             QStringLiteral("The settings were saved, but may not survive a power "
                                            "loss: %1").arg(error.message()));
        }
    }

    // The file exists and the keyring has no key for it. Says where the key may still be and
    // never advises throwing the file away while it may become readable again.
    StoreError keyMissing() const
    {
        const QStringList locked = provider->lockedPlaces();
        if (!locked.isEmpty())
            return StoreError(
                StoreError::Kind::keyMissing,
                QStringLiteral("The key of the encrypted settings file %1 was not found in the "
                               "unlocked keyrings. The locked keyrings (%2) may hold it: unlock "
                               "them and start again. The file was left as it is.")
                    .arg(path, locked.join(QStringLiteral(", "))));
        return StoreError(
            StoreError::Kind::keyMissing,
            QStringLiteral("The key of the encrypted settings file %1 was not found in the "
                           "keyring, so the settings cannot be read. The file was left as it is; "
                           "keep it: it can be read again once the key is back in the keyring "
                           "(for example from a backup of the keyring). To start with empty "
                           "settings meanwhile, move the file to another folder.")
                .arg(path));
    }

    const QString path;
    const std::unique_ptr<KeyProvider> provider;
    const std::unique_ptr<StoreFiles> files;
    QThreadPool pool;

    bool opened = false;
    std::exception_ptr openError;
    std::optional<FileKey> key;
    Values values;
    QString unsavedReason; // why memory holds changes the file does not ("": none)
};

SecureStore::SecureStore(QObject *parent)
    : SecureStore(defaultFilePath(), platformKeyProvider(defaultFilePath(), QStringLiteral("settings")),
                  parent)
{
}

SecureStore::SecureStore(const QString &filePath, std::unique_ptr<KeyProvider> keyProvider,
                         QObject *parent)
    : SecureStore(filePath, std::move(keyProvider), std::make_unique<StoreFiles>(), parent)
{
}

SecureStore::SecureStore(const QString &filePath, std::unique_ptr<KeyProvider> keyProvider,
                         std::unique_ptr<StoreFiles> files, QObject *parent)
    : QObject(parent)
    , m_worker(std::make_unique<Worker>(filePath, std::move(keyProvider), std::move(files)))
{
}

SecureStore::~SecureStore()
{
    // Writes already issued still land; their completions are dropped with this object. The
    // pool's thread then gives back OpenSSL's state for it (its random generator): left to the
    // thread's own exit, that runs after QThread::wait has returned and can race OpenSSL's
    // clean-up at the end of the process.
    m_worker->pool.start([] { OPENSSL_thread_stop(); });
    m_worker->pool.waitForDone();
}

QString SecureStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/settings.store");
}

QString SecureStore::filePath() const
{
    return m_worker->path;
}

QFuture<std::optional<QString>> SecureStore::read(const QString &key)
{
    Worker *worker = m_worker.get();
    return worker
        ->run<std::optional<QString>>([worker, key] { return worker->read(key); })
        .then(this, [](std::optional<QString> value) { return value; });
}

QFuture<void> SecureStore::readWith(const QString &key,
                                    std::function<void(std::optional<QByteArray> &utf8)> use)
{
    Worker *worker = m_worker.get();
    return worker
        ->run<void>([worker, key, use = std::move(use)] {
            std::optional<QByteArray> utf8 = worker->readUtf8(key);
            if (utf8)
                utf8->detach(); // changed and wiped by the caller: not the map's own
            try {
                use(utf8);
            } catch (...) {
                if (utf8)
                    wipe(*utf8);
                throw;
            }
            if (utf8)
                wipe(*utf8);
        })
        .then(this, [] {});
}

QFuture<void> SecureStore::saving(std::function<void(Worker &)> job)
{
    Worker *worker = m_worker.get();
    // The worker's unsaved state as this job left it, read here once the job is over.
    auto after = std::make_shared<QString>();
    return worker
        ->run<void>([worker, after, job = std::move(job)] {
            try {
                job(*worker);
            } catch (...) {
                *after = worker->unsavedReason;
                throw;
            }
            *after = worker->unsavedReason;
        })
        .then(this, [this, after](QFuture<void> done) {
            if (*after != m_unsavedReason) {
                m_unsavedReason = *after;
                Q_EMIT unsavedChanged();
            }
            done.waitForFinished(); // passes the job's failure on
        });
}

QFuture<void> SecureStore::write(const QString &key, const QString &value)
{
    return saving([key, value](Worker &worker) { worker.write(key, value); });
}

QFuture<void> SecureStore::write(const QString &key, std::function<QString()> makeValue)
{
    return saving([key, makeValue = std::move(makeValue)](Worker &worker) { worker.write(key, makeValue()); });
}

QFuture<void> SecureStore::saveAgain()
{
    return saving([](Worker &worker) {
        if (!worker.unsavedReason.isEmpty())
            worker.save();
    });
}

QFuture<void> SecureStore::flush()
{
    return m_worker->run<void>([] {}).then(this, [] {});
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
}

} // namespace tessaway
