/*
 * Gives process tests a directory that lives exactly as long as its TempDir, so paths from
 * WriteFile die with it, and builds a configuration text to put there.
 */
#include "tests/support/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvex::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "corvex-server-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& text) const {
  const std::filesystem::path file = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the semicolon, so the text is written out before the path is
  // returned.
  std::ofstream(file) << text;
  return file.string();
}

std::string ServiceConfig(const std::string& listen_on, const std::string& mode,
                          const std::string& extra) {
  return "Name: corvex.rpc\n"
         "ListenOn: " +
         listen_on + "\n" + "Mode: " + mode + "\n" +
         "Mysql:\n"
         "  Zorva:\n"
         "    Address: 127.0.0.1:1\n"
         "    UserName: corvex\n"
         "    PassWord: secret\n"
         "    DBName: corvex\n"
         "    MaxOpenConns: 0\n"
         "    MaxIdleConns: 0\n"
         "Mongo:\n"
         "  Lumo:\n"
         "    MongodbAddr: 127.0.0.1:1\n"
         "    Size: 5\n"
         "    DbName: corvex\n"
         "RedisAddrs: newother=127.0.0.1:1\n" +
         extra;
}

}  // namespace corvex::testing
