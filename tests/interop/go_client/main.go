// go_client calls a served Corvex through grpc-go, as a Go caller would:
//
//	go_client -addr 127.0.0.1:PORT -answer HEX                       # keepalive
//	go_client -addr 127.0.0.1:PORT -blocked -server-timeout 1s       # the listing is held up
//
// The first form holds one connection with keepalive pings switched on (also
// without calls) for a few seconds and checks that it stays ready and keeps
// serving on the same connection: calls with a generous deadline answer HEX,
// buyProductList {"entId": 9001} as another client received it.
//
// The second form expects buyProductList to be held up (the suite locks its
// table) on a server whose own time-out (its Timeout) is -server-timeout. The
// call's own deadline is far later, so the call must be ended by the server:
// DEADLINE_EXCEEDED with the server's text, once its time-out has passed and
// long before the caller would have given up.
package main

import (
	"bytes"
	"context"
	"encoding/hex"
	"flag"
	"fmt"
	"os"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/connectivity"
	"google.golang.org/grpc/credentials/insecure"
	"google.golang.org/grpc/keepalive"
	"google.golang.org/grpc/status"
)

// rawCodec passes the messages' bytes through untouched, so the answer is
// compared as it came off the wire.
type rawCodec struct{}

func (rawCodec) Marshal(v any) ([]byte, error) { return *(v.(*[]byte)), nil }
func (rawCodec) Unmarshal(data []byte, v any) error {
	*(v.(*[]byte)) = append([]byte(nil), data...)
	return nil
}
func (rawCodec) Name() string { return "proto" }

// buyProductList {"entId": 9001}
var request = []byte{0x08, 0xa9, 0x46}

func call(ctx context.Context, cc *grpc.ClientConn) ([]byte, error) {
	in, out := request, []byte(nil)
	err := cc.Invoke(ctx, "/Corvex/buyProductList", &in, &out, grpc.ForceCodec(rawCodec{}))
	return out, err
}

func callWithin(cc *grpc.ClientConn, d time.Duration) ([]byte, error) {
	ctx, cancel := context.WithTimeout(context.Background(), d)
	defer cancel()
	return call(ctx, cc)
}

func fail(format string, args ...any) {
	fmt.Printf("go_client: FAIL "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	addr := flag.String("addr", "", "host:port of the served Corvex")
	answerHex := flag.String("answer", "", `hex of buyProductList {"entId": 9001}'s answer`)
	blocked := flag.Bool("blocked", false, "expect buyProductList to be held up")
	serverTimeout := flag.Duration("server-timeout", 0, "the served Corvex's own Timeout (with -blocked)")
	hold := flag.Duration("hold", 3*time.Second, "how long the connection is held")
	flag.Parse()
	answer, err := hex.DecodeString(*answerHex)
	if *addr == "" || err != nil || (!*blocked && len(answer) == 0) || (*blocked && *serverTimeout <= 0) {
		fmt.Fprintln(os.Stderr, "usage: go_client -addr HOST:PORT (-answer HEX | -blocked -server-timeout D)")
		os.Exit(2)
	}
	cc, err := grpc.NewClient(*addr, grpc.WithTransportCredentials(insecure.NewCredentials()),
		grpc.WithKeepaliveParams(keepalive.ClientParameters{
			// grpc-go raises anything shorter to 10 s.
			Time: 10 * time.Second, Timeout: time.Second, PermitWithoutStream: true}))
	if err != nil {
		fail("dial: %v", err)
	}
	defer cc.Close()

	if *blocked {
		// grpc-go ends a call at its own deadline with the same code and
		// text as the server's answer; only the time tells them apart, so
		// the caller's deadline is kept far beyond the server's time-out.
		callerDeadline := *serverTimeout + 10*time.Second
		began := time.Now()
		_, err := callWithin(cc, callerDeadline)
		took := time.Since(began)
		st := status.Convert(err)
		if st.Code() != codes.DeadlineExceeded || st.Message() != "context deadline exceeded" {
			fail("held-up call: %v, want DEADLINE_EXCEEDED \"context deadline exceeded\"", err)
		}
		if took < *serverTimeout {
			fail("held-up call ended after %v, before the server's time-out of %v", took, *serverTimeout)
		}
		if took > callerDeadline-5*time.Second {
			fail("held-up call ended after %v: by the caller's deadline (%v), not the server's time-out of %v",
				took, callerDeadline, *serverTimeout)
		}
		fmt.Printf("go_client: held-up call ended by the server after %v: %v %q\n", took.Round(time.Millisecond),
			st.Code(), st.Message())
		return
	}

	got, err := callWithin(cc, 10*time.Second)
	if err != nil {
		fail("call with a 10 s deadline: %v", err)
	}
	if !bytes.Equal(got, answer) {
		fail("answer %x, want %x", got, answer)
	}
	if state := cc.GetState(); state != connectivity.Ready {
		fail("connection %v after the first call", state)
	}
	// Idle, with keepalive on: the connection must not change state at all.
	ctx, cancel := context.WithTimeout(context.Background(), *hold)
	changed := cc.WaitForStateChange(ctx, connectivity.Ready)
	cancel()
	if changed {
		fail("idle connection went from READY to %v within %v", cc.GetState(), *hold)
	}
	got, err = callWithin(cc, 10*time.Second)
	if err != nil || !bytes.Equal(got, answer) {
		fail("call after holding: %x, %v", got, err)
	}
	if state := cc.GetState(); state != connectivity.Ready {
		fail("connection %v at the end", state)
	}
	fmt.Printf("go_client: one connection held %v with keepalive, calls answered before and after\n", *hold)
}
