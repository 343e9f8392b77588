// rompack keygen: a signing key pair, DIR/signing.secret (mode 0600) and
// DIR/signing.pub; an existing key is never replaced.
#include "cmd_keygen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "signing.h"

namespace {

// Writes text to path, created exclusively with mode; an existing file is
// never replaced.
int write_new_file(const std::string &path, const std::string &text, mode_t mode)
{
    // O_EXCL joins the check for an existing file and the creation in one step, so nothing can
    // appear in between. Passing mode here already keeps the secret from other users before fchmod
    // runs, since a umask can only take bits away.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        std::cerr << "rompack: " << path << ": " << std::strerror(errno)
                  << (errno == EEXIST ? " (an existing key is never replaced)" : "") << "\n";
        return EXIT_IO;
    }
    // The mode is exact whatever the umask.
    bool ok = fchmod(fd, mode) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands before ok so that it runs even after a failed write; the other way round, the
    // short circuit would leave the descriptor open.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        // The incomplete file is removed after the message; left in place, it would make O_EXCL
        // refuse the next attempt.
        std::cerr << "rompack: " << path << ": cannot write: " << std::strerror(errno) << "\n";
        (void)unlink(path.c_str());
        return EXIT_IO;
    }
    return 0;
}

// Leaves both key files or neither: the secret is written first, and removed again if the public
// key cannot be written.
int cmd_keygen(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cerr << "rompack: " << dir << ": " << ec.message() << "\n";
        return EXIT_IO;
    }
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) {
        std::cerr << "rompack: libsodium cannot start\n";
        return EXIT_IO;
    }
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    (void)crypto_sign_keypair(pk, sk);
    std::string secret = secret_key_text(sk);
    sodium_memzero(sk, sizeof(sk));
    const std::string secret_path = dir + "/signing.secret";
    const std::string public_path = dir + "/signing.pub";
    int rc = write_new_file(secret_path, secret, 0600);
    // Wiped before rc is looked at, so the text is cleared on failure too. sodium_memzero is used
    // because a compiler may drop a plain memset on memory that is not read again.
    sodium_memzero(secret.data(), secret.size());
    if (rc == 0) {
        // If signing.pub already exists, this call fails, the old public key stays, and the new
        // secret is the file that goes.
        rc = write_new_file(public_path, public_key_text(pk), 0644);
        if (rc != 0)
            (void)unlink(secret_path.c_str());  // no secret without its public half
    }
    if (rc != 0)
        return rc;
    uint8_t id[SIGNATURE_KEY_ID_BYTES];
    (void)signature_key_id(pk, id);
    std::cout << public_path << ": public key, key id " << hex_text(id, sizeof(id)) << "\n"
              << secret_path << ": secret key (mode 0600)\n";
    return 0;
}

}  // namespace

Subcommand add_keygen(CLI::App &app)
{
    struct Options {
        std::string dir;
    };
    const auto o = std::make_shared<Options>();
    CLI::App *keygen = app.add_subcommand("keygen", "Make a signing key pair: DIR/signing.secret (0600) and DIR/signing.pub");
    keygen->add_option("-o,--output,--out", o->dir, "Folder for the two key files (created when missing)")
        ->type_name("DIR")
        ->required();
    return {keygen, [o] { return cmd_keygen(o->dir); }};
}
