// The shared library's way to the Unicode services: the module beside the library, opened on first need.
#include <dlfcn.h>

#include <string>

#include <varnel/ldap/exceptions.hpp>

#include "foundation/unicode_services.hpp"

namespace Varnel::Ldap {

namespace {

using EntryPoint = const UnicodeServices* (*)();

// The module is installed in the library's own directory; a library moved without it, or a build tree, may have
// it on the loader's search path instead.
void* openModule(std::string& failure) {
    const std::string file = VARNEL_LDAP_UNICODE_MODULE;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&unicode), &self) != 0 && self.dli_fname != nullptr) {
        std::string path = self.dli_fname;
        const auto slash = path.rfind('/');
        path = slash == std::string::npos ? file : path.substr(0, slash + 1) + file;
        // Local: ICU's symbols are not added to the process's global scope, which every later load searches.
        if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
        failure = ::dlerror();
    }
    if (void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    if (failure.empty()) failure = ::dlerror();
    return nullptr;
}

const UnicodeServices* load() {
    std::string failure;
    void* module = openModule(failure);
    if (module == nullptr) {
        throw InvalidOperationException("The library's Unicode module (" + std::string(VARNEL_LDAP_UNICODE_MODULE) +
                                        ", for collation, names outside ASCII and encodings other than UTF-8) "
                                        "could not be loaded: " +
                                        failure);
    }
    // The module stays loaded for the life of the process: the services it hands out live in it.
    void* symbol = ::dlsym(module, "varnel_ldap_unicode_services");
    if (symbol == nullptr) {
        throw InvalidOperationException(std::string("The library's Unicode module has no entry point: ") + ::dlerror());
    }
    return reinterpret_cast<EntryPoint>(symbol)();
}

}  // namespace

const UnicodeServices& unicode() {
    // Loaded once, by the first thread that needs it; a failure is thrown to every caller that tries.
    static const UnicodeServices* const services = load();
    return *services;
}

}  // namespace Varnel::Ldap
