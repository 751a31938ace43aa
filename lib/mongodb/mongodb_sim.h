// A handle on one database of the document store.
//
// NewMgo fills the address, database and size, runs InitPool and returns the
// handle; afterwards it is shared, unchanged, by every caller until the process
// ends (it is never closed). FindById and UpdateById may then run from any
// number of tasks or threads at once; at most Size of them run at a time and
// the others wait in Open without time-out. The client library only blocks,
// so on a task its calls run on threads of the handle's own (at most Size of
// them) while the task is suspended: a hung server holds those threads, never
// a loop thread. A Size below 1 is treated as 1.
//
// Suspends the calling task: Open (for a token), FindById and UpdateById (for
// a token and for the client's call). InitPool, NewMgo and Close never wait.
//
// Failures come back as results and log lines, never as exceptions: every
// operation runs under Catch (lib/common/recover.h), so an absent client (C is
// absent when InitPool could not make one), a value of the wrong kind or an
// absent update map ends in a logged failure with its stack lines and the
// failure result.
// The operation's token goes back on every way out.
//
// libmongoc connects lazily: InitPool sends nothing, so "mgo init error:" comes
// only from settings that cannot make a client (an address list with an empty
// entry, a bad port, a host with / ? or @); an unreachable server shows as
// errors of the later reads and updates, after libmongoc's server selection
// time-out (30 s by default). InitPool also routes libmongoc's own log lines
// into the line logger, warnings and worse only.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/common/value.h"
#include "lib/mongodb/token_queue.h"
#include "lib/task/blocking_pool.h"

namespace corvex::mongodb {

class MongodbSim {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Server addresses host:port, separated by ",".
  std::string MongodbAddr;
  // Connections of the client's pool and capacity of the token queue.
  int64_t Size = 0;
  std::string DbName;
  // The client pool; absent when InitPool could not make it.
  std::shared_ptr<mongoc_client_pool_t> C;
  // Every read and update fails with "context deadline exceeded" from here on
  // (99,999 hours after InitPool).
  Deadline Ctx;
  // The connect deadline, 60 seconds after InitPool; libmongoc connects lazily
  // under its own 3-second connect time-out, so nothing waits on it.
  Deadline ShortCtx;
  // One token per running operation.
  std::shared_ptr<TokenQueue> pool;
  // The threads that make the client's calls for tasks.
  std::shared_ptr<task::BlockingPool> threads;
  // Authentication only when both are set.
  std::string UserName;
  std::string Password;
  // Replica-set name; optional.
  std::string ReplSet;

  // Makes the token queue, the deadlines and the client from the fields
  // above. On failure logs "mgo init error:" and the reason, and leaves C
  // absent. Runs once, before any other method.
  void InitPool();

  // Takes a token, suspending the calling task while Size operations run;
  // Close gives one back.
  // Open raises a Failure when InitPool has not run.
  void Open();
  void Close();

  // The document of coll whose _id is the object id written as id, with only
  // the fields the projection names (and _id); an empty projection gives all
  // fields. An id that is not 24 hexadecimal digits logs "_id error" and sends
  // nothing. A missing document and read errors give an empty map. Success is
  // true except for a failure raised inside, which gives (null, false).
  std::pair<common::MapRef, bool> FindById(std::string_view coll, std::string_view id,
                                           const common::Value& fields);

  // Updates one document of coll, matched by _id: a text id is converted to an
  // object id (the all-zero id when it does not convert), any other id is
  // used as it is. The update is taken with ObjToM and stamped by
  // autoUpdateTime; no upsert. An error logs "UpdateByIdError" and the reason
  // and gives false; how many documents matched is not looked at.
  bool UpdateById(std::string_view coll, const common::Value& id, const common::Value& update);
};

// A handle on database db at addr with size as Size, initialised.
std::shared_ptr<MongodbSim> NewMgo(std::string addr, std::string db, int64_t size);

}  // namespace corvex::mongodb
