#include "systemkeychain.h"

#include "credentialstore.h"
#include "nodetext.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QPointer>

#include <qt6keychain/keychain.h>

// GLib's headers name struct fields "signals", which the toolkit defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace {

const QString secretService = QStringLiteral("org.freedesktop.secrets");

// The keychain services QtKeychain talks to on a Linux desktop.
const QStringList keychainServices{secretService, QStringLiteral("org.kde.kwalletd6"),
                                   QStringLiteral("org.kde.kwalletd5")};

// Whether one of services runs on the session bus or can be started there.
bool reachable(const QStringList &services)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusConnectionInterface *names = bus.interface();
    const QStringList activatable = names->activatableServiceNames();
    for (const QString &service : services) {
        if (names->isServiceRegistered(service) || activatable.contains(service))
            return true;
    }
    return false;
}

// QtKeychain reports a desktop without any keychain as one more failure ("Could not
// connect: …"); the session bus tells that case from a keychain that said no.
PasswordKeychain::Outcome failure()
{
    return reachable(keychainServices) ? PasswordKeychain::Outcome::Refused
                                       : PasswordKeychain::Outcome::NoService;
}

PasswordKeychain::Outcome outcomeOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return PasswordKeychain::Outcome::Done;
    case QKeychain::EntryNotFound:
        return PasswordKeychain::Outcome::NotFound;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return PasswordKeychain::Outcome::NoService;
    default:
        return failure();
    }
}

void startJob(QKeychain::Job *job, QObject *context, const PasswordKeychain::Reply &reply)
{
    QObject::connect(job, &QKeychain::Job::finished, context, [job, reply] {
        const auto *lookup = qobject_cast<QKeychain::ReadPasswordJob *>(job);
        reply({outcomeOf(job->error()), lookup ? lookup->textData() : QString(),
               job->error() == QKeychain::NoError ? QString() : NodeText::shownAsText(job->errorString())});
    });
    job->start();
}

// The entry exactly as QtKeychain writes it, so that passwords earlier runs stored are found:
// its schema, and the attributes that tell the program's entry from any other.
const SecretSchema *entrySchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.qt.keychain";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"type", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

QString lockedMessage()
{
    return QCoreApplication::translate("SystemKeychain",
                                       "the keychain is locked, or its unlock prompt was dismissed");
}

// QtKeychain hides what the Secret Service answers where it matters most: a lookup in a
// locked keyring finds "nothing", and a removal of nothing, or of a locked entry, is
// "done"; and it keeps one session for the whole run, which a restarted keyring no longer
// knows. Each request asks the Secret Service itself, through libsecret, in a session of
// its own; an answer only says what the keychain confirmed.
class SecretServiceRequest
{
public:
    enum class Kind { Lookup, Store, Removal };

    static void start(Kind kind, const QString &password, QObject *context,
                      const PasswordKeychain::Reply &reply)
    {
        auto *request = new SecretServiceRequest(kind, password, context, reply);
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                            &SecretServiceRequest::opened, request);
    }

    ~SecretServiceRequest()
    {
        g_list_free_full(remaining, g_object_unref);
        if (service)
            g_object_unref(service);
    }
    SecretServiceRequest(const SecretServiceRequest &) = delete;
    SecretServiceRequest &operator=(const SecretServiceRequest &) = delete;

private:
    SecretServiceRequest(Kind kind, const QString &password, QObject *context,
                         const PasswordKeychain::Reply &reply)
        : kind(kind)
        , password(password.toUtf8())
        , context(context)
        , reply(reply)
    {
    }

    static void opened(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *request = static_cast<SecretServiceRequest *>(data);
        GError *error = nullptr;
        request->service = secret_service_open_finish(result, &error);
        if (!request->service) {
            request->failed(error);
            return;
        }
        if (request->kind == Kind::Store)
            request->store();
        else
            request->search();
    }

    GHashTable *entryAttributes()
    {
        GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char *>("user"), keyName.data());
        g_hash_table_insert(attributes, const_cast<char *>("server"), serviceName.data());
        return attributes;
    }

    // Into the default collection, replacing the entry there, as QtKeychain stores it.
    void store()
    {
        GHashTable *attributes = entryAttributes();
        g_hash_table_insert(attributes, const_cast<char *>("type"), const_cast<char *>("plaintext"));
        SecretValue *value = secret_value_new(password.constData(), password.size(), "text/plain");
        secret_service_store(service, entrySchema(), attributes, SECRET_COLLECTION_DEFAULT,
                             serviceName.constData(), value, nullptr, &SecretServiceRequest::stored,
                             this);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
    }

    static void stored(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *request = static_cast<SecretServiceRequest *>(data);
        GError *error = nullptr;
        if (!secret_service_store_finish(request->service, result, &error)) {
            request->failed(error);
            return;
        }
        request->finish({PasswordKeychain::Outcome::Done, {}, {}});
    }

    // Locked entries are listed too, and unlocking asked for: the user may unlock the
    // keyring at its prompt, or dismiss it.
    void search()
    {
        GHashTable *attributes = entryAttributes();
        auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
        if (kind == Kind::Lookup)
            flags = SecretSearchFlags(flags | SECRET_SEARCH_LOAD_SECRETS);
        secret_service_search(service, entrySchema(), attributes, flags, nullptr,
                              &SecretServiceRequest::searched, this);
        g_hash_table_unref(attributes);
    }

    static void searched(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *request = static_cast<SecretServiceRequest *>(data);
        GError *error = nullptr;
        GList *items = secret_service_search_finish(request->service, result, &error);
        if (error) {
            request->failed(error);
            return;
        }
        request->remaining = items;
        request->found();
    }

    void found()
    {
        if (!remaining) {
            finish({PasswordKeychain::Outcome::NotFound, {},
                    QCoreApplication::translate("SystemKeychain", "the keychain holds no such entry")});
            return;
        }
        for (GList *item = remaining; item; item = item->next) {
            if (secret_item_get_locked(SECRET_ITEM(item->data))) {
                finish({PasswordKeychain::Outcome::Locked, {}, lockedMessage()});
                return;
            }
        }
        if (kind == Kind::Lookup)
            handOver(SECRET_ITEM(remaining->data));
        else
            deleteNext();
    }

    void handOver(SecretItem *item)
    {
        SecretValue *value = secret_item_get_secret(item);
        if (!value) {
            finish({PasswordKeychain::Outcome::Locked, {}, lockedMessage()});
            return;
        }
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        QByteArray secret(bytes, qsizetype(length));
        secret_value_unref(value);
        if (isBase64(item))
            secret = QByteArray::fromBase64(secret);
        finish({PasswordKeychain::Outcome::Done, QString::fromUtf8(secret), {}});
    }

    // Asked of the item's properties directly: libsecret's own getter prints a warning to
    // the terminal for an entry that lists no attributes, as a faulty keychain may send.
    static bool isBase64(SecretItem *item)
    {
        GVariant *attributes = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(item), "Attributes");
        if (!attributes)
            return false;
        const gchar *type = nullptr;
        const bool base64 = g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}"))
                            && g_variant_lookup(attributes, "type", "&s", &type) && qstrcmp(type, "base64") == 0;
        g_variant_unref(attributes);
        return base64;
    }

    // Every entry found goes, one after another; the removal is done once the last has.
    void deleteNext()
    {
        if (!remaining) {
            finish({PasswordKeychain::Outcome::Done, {}, {}});
            return;
        }
        secret_item_delete(SECRET_ITEM(remaining->data), nullptr, &SecretServiceRequest::deleted, this);
    }

    static void deleted(GObject *item, GAsyncResult *result, gpointer data)
    {
        auto *request = static_cast<SecretServiceRequest *>(data);
        GError *error = nullptr;
        if (!secret_item_delete_finish(SECRET_ITEM(item), result, &error)) {
            request->failed(error);
            return;
        }
        GList *first = request->remaining;
        request->remaining = g_list_remove_link(request->remaining, first);
        g_list_free_full(first, g_object_unref);
        request->deleteNext();
    }

    void failed(GError *error)
    {
        const bool locked = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
        // The keychain's own words go into a sentence of ours, shown and spoken.
        const QString message = NodeText::shownAsText(QString::fromUtf8(error->message));
        g_error_free(error);
        if (locked)
            finish({PasswordKeychain::Outcome::Locked, {}, lockedMessage()});
        else
            finish({reachable({secretService}) ? PasswordKeychain::Outcome::Refused
                                               : PasswordKeychain::Outcome::NoService,
                    {}, message});
    }

    void finish(const PasswordKeychain::Answer &answer)
    {
        if (context)
            reply(answer);
        delete this;
    }

    const Kind kind;
    // What a store stores.
    const QByteArray password;
    QPointer<QObject> context;
    PasswordKeychain::Reply reply;
    QByteArray keyName = CredentialStore::keychainKey().toUtf8();
    QByteArray serviceName = CredentialStore::keychainService().toUtf8();
    SecretService *service = nullptr;
    // What the search found and is still to be removed.
    GList *remaining = nullptr;
};

} // namespace

void SystemKeychain::read(QObject *context, const Reply &reply)
{
    if (reachable({secretService}))
        SecretServiceRequest::start(SecretServiceRequest::Kind::Lookup, QString(), context, reply);
    else
        startJob(CredentialStore::readPasswordJob(), context, reply);
}

void SystemKeychain::write(const QString &password, QObject *context, const Reply &reply)
{
    if (reachable({secretService}))
        SecretServiceRequest::start(SecretServiceRequest::Kind::Store, password, context, reply);
    else
        startJob(CredentialStore::writePasswordJob(password), context, reply);
}

void SystemKeychain::remove(QObject *context, const Reply &reply)
{
    if (reachable({secretService}))
        SecretServiceRequest::start(SecretServiceRequest::Kind::Removal, QString(), context, reply);
    else
        startJob(CredentialStore::deletePasswordJob(), context, reply);
}
