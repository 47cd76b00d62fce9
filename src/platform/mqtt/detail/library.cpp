#include "platform/mqtt/detail/library.hpp"

#include <string>

#include <dlfcn.h>

namespace platform::mqtt::detail {

namespace {

// The soname of the Debian 12 package libmosquitto1, which the quorvel package depends on.
constexpr const char* librarySoname = "libmosquitto.so.1";

const char* loaderError()
{
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown reason";
}

template <class Function>
bool resolve(void* handle, const char* name, Function& function)
{
    void* symbol = ::dlsym(handle, name);
    function = reinterpret_cast<Function>(symbol);
    return symbol != nullptr;
}

Result<const Library*> open()
{
    // RTLD_NOW: a library that lacks a symbol it needs fails here, not in the middle of a session.
    // RTLD_LOCAL: its symbols (and OpenSSL's) stay out of the process's global namespace.
    void* handle = ::dlopen(librarySoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Error::New(loaderError());
    static Library library;
    const bool complete =
        resolve(handle, "mosquitto_lib_init", library.libInit) &&
        resolve(handle, "mosquitto_new", library.newSession) && resolve(handle, "mosquitto_destroy", library.destroy) &&
        resolve(handle, "mosquitto_int_option", library.intOption) &&
        resolve(handle, "mosquitto_connect_callback_set", library.connectCallbackSet) &&
        resolve(handle, "mosquitto_publish_callback_set", library.publishCallbackSet) &&
        resolve(handle, "mosquitto_log_callback_set", library.logCallbackSet) &&
        resolve(handle, "mosquitto_username_pw_set", library.usernamePwSet) &&
        resolve(handle, "mosquitto_will_set", library.willSet) &&
        resolve(handle, "mosquitto_tls_set", library.tlsSet) &&
        resolve(handle, "mosquitto_tls_insecure_set", library.tlsInsecureSet) &&
        resolve(handle, "mosquitto_tls_opts_set", library.tlsOptsSet) &&
        resolve(handle, "mosquitto_connect", library.connect) && resolve(handle, "mosquitto_socket", library.socket) &&
        resolve(handle, "mosquitto_want_write", library.wantWrite) &&
        resolve(handle, "mosquitto_loop_read", library.loopRead) &&
        resolve(handle, "mosquitto_loop_write", library.loopWrite) &&
        resolve(handle, "mosquitto_loop_misc", library.loopMisc) &&
        resolve(handle, "mosquitto_publish", library.publish) &&
        resolve(handle, "mosquitto_disconnect", library.disconnect) &&
        resolve(handle, "mosquitto_strerror", library.strerror) &&
        resolve(handle, "mosquitto_connack_string", library.connackString);
    if (!complete) {
        Error error = Error::New(loaderError());
        ::dlclose(handle);
        return error;
    }
    if (int code = library.libInit()) {
        // Never unloaded after its initialisation ran: it may have set up OpenSSL's global state.
        return Error::New("initialisation failed: " + std::to_string(code));
    }
    return &library;
}

} // namespace

Result<const Library*> LoadLibrary()
{
    // A function-local static is initialised once, thread-safely, on first use.
    static const Result<const Library*> loaded = open();
    return loaded;
}

} // namespace platform::mqtt::detail
