// h2edge sends hand-made HTTP/2 requests to a served Corvex and checks how
// the server answers the wire's edge cases: the HTTP status, grpc-status,
// grpc-message exactly as it travels (percent-encoded), whether the answer is
// trailers-only, and the message that came back.
//
// The table below is the contract the server keeps whatever carries its
// HTTP/2: it was recorded against the grpc++ server and must hold for any
// replacement. A gRPC library would normalise or refuse most of these
// requests before they reach the wire, so the frames are written by hand.
//
//	h2edge -addr 127.0.0.1:PORT -answer HEX -big-answer FILE [-record]
//
// -answer is buyProductList {"entId": 9001} as another client received it,
// -big-answer the file with the 10,000-row answer for {"entId": 9003}, both
// in hex. -record prints what every case got, without judging it.
package main

import (
	"bytes"
	"compress/gzip"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"slices"
	"strings"
	"sync"
	"time"

	"golang.org/x/net/http2"
	"golang.org/x/net/http2/hpack"
)

// request is what one case sends on stream 1.
type request struct {
	path        string
	contentType string      // "" sends application/grpc
	headers     [][2]string // more header fields, in order
	body        []byte      // the DATA payload, already framed as gRPC messages
	noData      bool        // END_STREAM on HEADERS
	window      uint32      // SETTINGS_INITIAL_WINDOW_SIZE we announce; 0 keeps the default
	slowRead    bool        // grant the server only a few KiB of window at a time
}

// answer is what came back on stream 1.
type answer struct {
	httpStatus   string
	contentType  string // of the first HEADERS
	grpcStatus   string // "" when absent
	grpcMessage  string // raw, as on the wire
	trailersOnly bool
	rstCode      string // "" when the stream was not reset
	messages     [][]byte
	compressed   bool // some message came with the compressed flag
}

// want is a case's expected answer: grpc-message is one of grpcMessages
// ("" for none), and the answer carries exactly the messages given in hex.
type want struct {
	httpStatus   string
	grpcStatus   string
	grpcMessages []string
	trailersOnly bool
	messages     []string
}

// frame prefixes a message with the compressed flag and its length.
func frame(flagByte byte, message []byte) []byte {
	out := make([]byte, 5, 5+len(message))
	out[0] = flagByte
	binary.BigEndian.PutUint32(out[1:], uint32(len(message)))
	return append(out, message...)
}

func gzipped(message []byte) []byte {
	var b bytes.Buffer
	w := gzip.NewWriter(&b)
	_, _ = w.Write(message)
	_ = w.Close()
	return b.Bytes()
}

// conn is one client connection whose frames a reader goroutine handles:
// settings, pings and window updates are answered there, stream 1's frames
// are collected into the answer.
type conn struct {
	nc     net.Conn
	framer *http2.Framer
	wmu    sync.Mutex // guards writes on framer

	mu         sync.Mutex
	cond       *sync.Cond
	connWindow int64 // what we may still send on the connection
	strWindow  int64 // and on stream 1
	peerInit   int64 // the server's SETTINGS_INITIAL_WINDOW_SIZE
	done       bool
	err        error
	ans        answer
	headersN   int
	dataBuf    []byte
	slowRead   bool
	pingAcks   [][8]byte
}

func dial(addr string, req request) (*conn, error) {
	nc, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return nil, err
	}
	_ = nc.SetDeadline(time.Now().Add(20 * time.Second))
	c := &conn{nc: nc, framer: http2.NewFramer(nc, nc), connWindow: 65535, strWindow: 65535,
		peerInit: 65535, slowRead: req.slowRead}
	c.framer.ReadMetaHeaders = hpack.NewDecoder(4096, nil)
	c.framer.MaxHeaderListSize = 1 << 20
	c.cond = sync.NewCond(&c.mu)
	if _, err := io.WriteString(nc, http2.ClientPreface); err != nil {
		return nil, err
	}
	var settings []http2.Setting
	if req.window > 0 {
		settings = append(settings, http2.Setting{ID: http2.SettingInitialWindowSize, Val: req.window})
	}
	if err := c.framer.WriteSettings(settings...); err != nil {
		return nil, err
	}
	go c.read()
	return c, nil
}

func (c *conn) write(f func(*http2.Framer) error) error {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	return f(c.framer)
}

func (c *conn) finish(err error) {
	c.mu.Lock()
	if !c.done {
		c.done, c.err = true, err
	}
	c.cond.Broadcast()
	c.mu.Unlock()
}

func (c *conn) read() {
	for {
		f, err := c.framer.ReadFrame()
		if err != nil {
			c.finish(fmt.Errorf("reading: %w", err))
			return
		}
		switch f := f.(type) {
		case *http2.SettingsFrame:
			if f.IsAck() {
				continue
			}
			c.mu.Lock()
			if v, ok := f.Value(http2.SettingInitialWindowSize); ok {
				c.strWindow += int64(v) - c.peerInit
				c.peerInit = int64(v)
				c.cond.Broadcast()
			}
			c.mu.Unlock()
			_ = c.write(func(fr *http2.Framer) error { return fr.WriteSettingsAck() })
		case *http2.PingFrame:
			if !f.IsAck() {
				_ = c.write(func(fr *http2.Framer) error { return fr.WritePing(true, f.Data) })
				continue
			}
			c.mu.Lock()
			c.pingAcks = append(c.pingAcks, f.Data)
			c.cond.Broadcast()
			c.mu.Unlock()
		case *http2.WindowUpdateFrame:
			c.mu.Lock()
			if f.StreamID == 0 {
				c.connWindow += int64(f.Increment)
			} else if f.StreamID == 1 {
				c.strWindow += int64(f.Increment)
			}
			c.cond.Broadcast()
			c.mu.Unlock()
		case *http2.GoAwayFrame:
			c.finish(fmt.Errorf("GOAWAY %v %q", f.ErrCode, f.DebugData()))
			return
		case *http2.RSTStreamFrame:
			c.mu.Lock()
			c.ans.rstCode = f.ErrCode.String()
			c.mu.Unlock()
			c.finish(nil)
			return
		case *http2.MetaHeadersFrame:
			c.mu.Lock()
			c.headersN++
			for _, hf := range f.Fields {
				switch hf.Name {
				case ":status":
					c.ans.httpStatus = hf.Value
				case "content-type":
					if c.headersN == 1 {
						c.ans.contentType = hf.Value
					}
				case "grpc-status":
					c.ans.grpcStatus = hf.Value
				case "grpc-message":
					c.ans.grpcMessage = hf.Value
				}
			}
			if f.StreamEnded() && c.headersN == 1 {
				c.ans.trailersOnly = true
			}
			c.mu.Unlock()
			if f.StreamEnded() {
				c.finish(nil)
				return
			}
		case *http2.DataFrame:
			// Padding counts against the window too.
			n := int(f.Header().Length)
			c.mu.Lock()
			c.dataBuf = append(c.dataBuf, f.Data()...)
			slow := c.slowRead
			c.mu.Unlock()
			if n > 0 {
				// A slow reader hands the window back in small steps, so the
				// server keeps stopping for it.
				step := n
				if slow {
					step = 1024
				}
				for given := 0; given < n; given += step {
					inc := uint32(min(step, n-given))
					_ = c.write(func(fr *http2.Framer) error {
						if err := fr.WriteWindowUpdate(0, inc); err != nil {
							return err
						}
						return fr.WriteWindowUpdate(1, inc)
					})
				}
			}
			if f.StreamEnded() {
				c.finish(nil)
				return
			}
		}
	}
}

// send writes the request, keeping to the server's flow-control windows; it
// stops early when the server has already ended the stream.
func (c *conn) send(req request) error {
	var block bytes.Buffer
	enc := hpack.NewEncoder(&block)
	ct := req.contentType
	if ct == "" {
		ct = "application/grpc"
	}
	fields := [][2]string{{":method", "POST"}, {":scheme", "http"}, {":path", req.path},
		{":authority", c.nc.RemoteAddr().String()}, {"content-type", ct}, {"te", "trailers"}}
	for _, f := range append(fields, req.headers...) {
		_ = enc.WriteField(hpack.HeaderField{Name: f[0], Value: f[1]})
	}
	if err := c.write(func(fr *http2.Framer) error {
		return fr.WriteHeaders(http2.HeadersFrameParam{StreamID: 1, BlockFragment: block.Bytes(),
			EndHeaders: true, EndStream: req.noData})
	}); err != nil {
		return err
	}
	if req.noData {
		return nil
	}
	body := req.body
	for {
		c.mu.Lock()
		for !c.done && len(body) > 0 && min(c.connWindow, c.strWindow) <= 0 {
			c.cond.Wait()
		}
		if c.done {
			c.mu.Unlock()
			return nil
		}
		n := int(min(c.connWindow, c.strWindow, 16384, int64(len(body))))
		c.connWindow -= int64(n)
		c.strWindow -= int64(n)
		c.mu.Unlock()
		chunk, last := body[:n], n == len(body)
		if err := c.write(func(fr *http2.Framer) error { return fr.WriteData(1, last, chunk) }); err != nil {
			return err
		}
		body = body[n:]
		if last {
			return nil
		}
	}
}

// wait returns the answer once stream 1 has ended.
func (c *conn) wait() (answer, error) {
	c.mu.Lock()
	for !c.done {
		c.cond.Wait()
	}
	ans, err, data := c.ans, c.err, c.dataBuf
	c.mu.Unlock()
	for len(data) >= 5 {
		n := int(binary.BigEndian.Uint32(data[1:5]))
		if len(data) < 5+n {
			return ans, fmt.Errorf("answer ends inside a message (%d of %d bytes)", len(data)-5, n)
		}
		if data[0] == 1 {
			ans.compressed = true
		}
		ans.messages = append(ans.messages, data[5:5+n])
		data = data[5+n:]
	}
	if len(data) != 0 {
		return ans, errors.New("answer ends inside a message prefix")
	}
	return ans, err
}

func exchange(addr string, req request) (answer, error) {
	c, err := dial(addr, req)
	if err != nil {
		return answer{}, err
	}
	defer c.nc.Close()
	if err := c.send(req); err != nil {
		return answer{}, fmt.Errorf("sending: %w", err)
	}
	return c.wait()
}

// pings sends three PINGs on an idle connection, wants each acknowledged
// with its own payload, then a call on the same connection answered whole.
func pings(addr, answerHex string) error {
	req := request{path: "/Corvex/buyProductList", body: frame(0, entID(9001))}
	c, err := dial(addr, req)
	if err != nil {
		return err
	}
	defer c.nc.Close()
	sent := [][8]byte{{'c', 'o', 'r', 'v', 'e', 'x', 0, 1}, {0, 0, 0, 0, 0, 0, 0, 2}, {0xff, 1, 2, 3, 4, 5, 6, 7}}
	for _, p := range sent {
		if err := c.write(func(fr *http2.Framer) error { return fr.WritePing(false, p) }); err != nil {
			return err
		}
	}
	c.mu.Lock()
	for !c.done && len(c.pingAcks) < len(sent) {
		c.cond.Wait()
	}
	acks, done, cerr := c.pingAcks, c.done, c.err
	c.mu.Unlock()
	if done {
		return fmt.Errorf("connection ended after %d PING ACKs: %v", len(acks), cerr)
	}
	for i := range sent {
		if acks[i] != sent[i] {
			return fmt.Errorf("PING ACK %d carries %x, sent %x", i, acks[i], sent[i])
		}
	}
	if err := c.send(req); err != nil {
		return err
	}
	a, err := c.wait()
	if err != nil {
		return err
	}
	if bad := judge(a, want{httpStatus: "200", grpcStatus: "0",
		grpcMessages: []string{""}, messages: []string{answerHex}}); len(bad) > 0 {
		return fmt.Errorf("call after the pings: %s", strings.Join(bad, "; "))
	}
	return nil
}

// varint request bodies: buyProductList {"entId": N} is field 1 as a varint.
func entID(n uint64) []byte {
	return binary.AppendUvarint([]byte{0x08}, n)
}

type edgeCase struct {
	name string
	req  request
	want want
}

func cases(answerHex string) []edgeCase {
	buy := entID(9001)
	refused := func(code string, messages ...string) want {
		return want{httpStatus: "200", grpcStatus: code, grpcMessages: messages, trailersOnly: true}
	}
	// The answer to the request sent, and the answer to an empty request
	// (entId 0, no products: the empty message).
	answered := want{httpStatus: "200", grpcStatus: "0", grpcMessages: []string{""},
		messages: []string{answerHex}}
	answeredEmpty := want{httpStatus: "200", grpcStatus: "0", grpcMessages: []string{""},
		messages: []string{""}}
	buyProductList := "/Corvex/buyProductList"
	return []edgeCase{
		{"unknown service", request{path: "/NoSuch/buyProductList", body: frame(0, buy)},
			refused("12", "unknown service NoSuch")},
		{"unknown method", request{path: "/Corvex/noSuch", body: frame(0, buy)},
			refused("12", "unknown method noSuch for service Corvex")},
		// Non-ASCII and '%' leave the server percent-encoded.
		{"grpc-message percent-encoded", request{path: "/Corvex/n\u00e9%", body: frame(0, buy)},
			refused("12", "unknown method n%C3%A9%25 for service Corvex")},
		// The server does not look at the content-type.
		{"content-type text/plain",
			request{path: buyProductList, contentType: "text/plain", body: frame(0, buy)}, answered},
		{"gzip message", request{path: buyProductList,
			headers: [][2]string{{"grpc-encoding", "gzip"}}, body: frame(1, gzipped(buy))}, answered},
		// A compressed flag without an encoding the server knows: the
		// message is taken as it is.
		{"unknown grpc-encoding", request{path: buyProductList,
			headers: [][2]string{{"grpc-encoding", "snappy"}}, body: frame(1, buy)}, answered},
		{"compressed flag without grpc-encoding",
			request{path: buyProductList, body: frame(1, buy)}, answered},
		{"message of 4 MiB + 1",
			request{path: buyProductList, body: frame(0, make([]byte, 4<<20+1))},
			refused("8", "Received message larger than max (4194305 vs. 4194304)")},
		// A request without a whole message is served as the empty request.
		{"prefix longer than the body",
			request{path: buyProductList, body: frame(0, buy)[:5+1]}, answeredEmpty},
		{"no message", request{path: buyProductList, noData: true}, answeredEmpty},
		// Only the first message counts.
		{"two messages in a unary call",
			request{path: buyProductList, body: append(frame(0, buy), frame(0, entID(9002))...)},
			answered},
		// Which deadline is seen first, the transport's or the service's
		// own time-out, decides the text.
		{"grpc-timeout 1n", request{path: buyProductList,
			headers: [][2]string{{"grpc-timeout", "1n"}}, body: frame(0, buy)},
			refused("4", "Deadline Exceeded", "context deadline exceeded")},
		{"malformed grpc-timeout", request{path: buyProductList,
			headers: [][2]string{{"grpc-timeout", "soon"}}, body: frame(0, buy)}, answered},
		{"-bin metadata", request{path: buyProductList,
			headers: [][2]string{{"trace-bin", "AAEC/w"}}, body: frame(0, buy)}, answered},
	}
}

func describe(a answer) string {
	var messages []string
	for _, m := range a.messages {
		messages = append(messages, fmt.Sprintf("%.40x", m))
	}
	return fmt.Sprintf(":status=%q content-type=%q grpc-status=%q grpc-message=%q trailers-only=%v rst=%q messages=%q compressed=%v",
		a.httpStatus, a.contentType, a.grpcStatus, a.grpcMessage, a.trailersOnly, a.rstCode, messages, a.compressed)
}

// judge returns what differs between the answer and the expectation.
func judge(a answer, w want) []string {
	var bad []string
	if a.rstCode != "" {
		bad = append(bad, "stream reset with "+a.rstCode)
	}
	if a.httpStatus != w.httpStatus {
		bad = append(bad, fmt.Sprintf(":status %q, want %q", a.httpStatus, w.httpStatus))
	}
	// Every answer is a gRPC answer, trailers-only ones included.
	if a.contentType != "application/grpc" {
		bad = append(bad, fmt.Sprintf("content-type %q, want application/grpc", a.contentType))
	}
	if a.grpcStatus != w.grpcStatus {
		bad = append(bad, fmt.Sprintf("grpc-status %q, want %q", a.grpcStatus, w.grpcStatus))
	}
	if !slices.Contains(w.grpcMessages, a.grpcMessage) {
		bad = append(bad, fmt.Sprintf("grpc-message %q, want one of %q", a.grpcMessage, w.grpcMessages))
	}
	if a.trailersOnly != w.trailersOnly {
		bad = append(bad, fmt.Sprintf("trailers-only %v, want %v", a.trailersOnly, w.trailersOnly))
	}
	if a.compressed {
		bad = append(bad, "answer compressed, though the request accepted no encoding")
	}
	if len(a.messages) != len(w.messages) {
		bad = append(bad, fmt.Sprintf("%d messages, want %d", len(a.messages), len(w.messages)))
	} else {
		for i, m := range a.messages {
			if got := hex.EncodeToString(m); got != w.messages[i] {
				at := 0
				for at < len(got) && at < len(w.messages[i]) && got[at] == w.messages[i][at] {
					at++
				}
				at -= at % 2
				bad = append(bad, fmt.Sprintf("message %d: %d bytes, want %d; from byte %d: %.40s, want %.40s",
					i, len(got)/2, len(w.messages[i])/2, at/2, got[at:], w.messages[i][at:]))
			}
		}
	}
	return bad
}

func main() {
	addr := flag.String("addr", "", "host:port of the served Corvex")
	answerHex := flag.String("answer", "", `hex of buyProductList {"entId": 9001}'s answer`)
	bigFile := flag.String("big-answer", "", `file with the hex of buyProductList {"entId": 9003}'s answer`)
	record := flag.Bool("record", false, "print every answer without judging")
	flag.Parse()
	if *addr == "" || *answerHex == "" {
		fmt.Fprintln(os.Stderr, "usage: h2edge -addr HOST:PORT -answer HEX [-big-answer FILE] [-record]")
		os.Exit(2)
	}
	all := cases(*answerHex)
	if *bigFile != "" {
		big, err := os.ReadFile(*bigFile)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		// A 16 KiB window and the window handed back 1 KiB at a time: the
		// server must stop and resume many times, and the answer still
		// arrives whole.
		all = append(all, edgeCase{"10,000 rows read slowly",
			request{path: "/Corvex/buyProductList", body: frame(0, entID(9003)), window: 16384, slowRead: true},
			want{httpStatus: "200", grpcStatus: "0", grpcMessages: []string{""},
				messages: []string{strings.TrimSpace(string(big))}}})
	}
	passed, failed := 0, 0
	for _, c := range all {
		a, err := exchange(*addr, c.req)
		switch {
		case *record:
			fmt.Printf("%-40s %s err=%v\n", c.name, describe(a), err)
			continue
		case err != nil:
			fmt.Printf("FAIL %s: %v (%s)\n", c.name, err, describe(a))
			failed++
		default:
			if bad := judge(a, c.want); len(bad) > 0 {
				fmt.Printf("FAIL %s: %s\n", c.name, strings.Join(bad, "; "))
				failed++
			} else {
				fmt.Printf("ok   %s\n", c.name)
				passed++
			}
		}
	}
	if err := pings(*addr, *answerHex); *record {
		fmt.Printf("%-40s err=%v\n", "pings on an idle connection", err)
	} else if err != nil {
		fmt.Printf("FAIL pings on an idle connection: %v\n", err)
		failed++
	} else {
		fmt.Printf("ok   pings on an idle connection\n")
		passed++
	}
	if !*record {
		fmt.Printf("h2edge: %d of %d cases answered as recorded\n", passed, passed+failed)
	}
	if failed > 0 {
		os.Exit(1)
	}
}
