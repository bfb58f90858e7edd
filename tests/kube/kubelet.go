package main

import (
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"net"
	"net/http"
	"net/url"
	"strconv"
	"strings"
	"sync"
	"time"

	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/types"
)

// The kubelet writes each log line's time with nine fraction digits.
const logTimeFormat = "2006-01-02T15:04:05.000000000Z07:00"

type logLine struct {
	at   time.Time
	text string
}

type containerLog struct {
	uid   types.UID
	lines []logLine
	ended bool
}

// logStore holds what the simulated containers wrote, by namespace/pod/container.
type logStore struct {
	mu      sync.Mutex
	logs    map[string]*containerLog
	changed chan struct{} // closed and replaced on every change, to wake followers
}

func newLogStore() *logStore {
	return &logStore{logs: map[string]*containerLog{}, changed: make(chan struct{})}
}

func logKey(ns, pod, container string) string { return ns + "/" + pod + "/" + container }

func (l *logStore) notifyLocked() {
	close(l.changed)
	l.changed = make(chan struct{})
}

// extraLogAnnotation on a pod holds lines its containers write after starting.
const extraLogAnnotation = "quillfen.test/log"

// start begins a container's log with what the controller prints when it starts.
func (l *logStore) start(pod *corev1.Pod, c corev1.Container, at time.Time) {
	port := "3000"
	if len(c.Ports) > 0 {
		port = strconv.Itoa(int(c.Ports[0].ContainerPort))
	}
	texts := []string{
		"INFO Starting Quillfen controller " + c.Image,
		"INFO Pod " + pod.Namespace + "/" + pod.Name + " on node " + pod.Spec.NodeName,
		`{"level":"info","msg":"configuration loaded","pollIntervalSeconds":60}`,
		"WARN No cached gateway configuration; fetching it from the service",
		"INFO Listening on :" + port,
		"INFO Controller ready",
	}
	// A test may have a container write lines of its own (one per line of the annotation):
	// what real programs write and the fixed lines above do not, such as an over-long line.
	if extra := pod.Annotations[extraLogAnnotation]; extra != "" {
		texts = append(texts, strings.Split(extra, "\n")...)
	}
	l.mu.Lock()
	defer l.mu.Unlock()
	key := logKey(pod.Namespace, pod.Name, c.Name)
	if cur := l.logs[key]; cur != nil && cur.uid == pod.UID {
		return
	}
	cl := &containerLog{uid: pod.UID}
	for i, t := range texts {
		cl.lines = append(cl.lines, logLine{at: at.Add(time.Duration(i) * time.Millisecond).UTC(), text: t})
	}
	l.logs[key] = cl
	l.notifyLocked()
}

func (l *logStore) add(ns, pod, container, text string) {
	l.mu.Lock()
	defer l.mu.Unlock()
	cl := l.logs[logKey(ns, pod, container)]
	if cl == nil || cl.ended {
		return
	}
	cl.lines = append(cl.lines, logLine{at: time.Now().UTC(), text: text})
	l.notifyLocked()
}

// end closes a container's log: followers see the end of the stream.
func (l *logStore) end(ns, pod, container string, uid types.UID) {
	l.mu.Lock()
	defer l.mu.Unlock()
	if cl := l.logs[logKey(ns, pod, container)]; cl != nil && cl.uid == uid {
		cl.ended = true
		l.notifyLocked()
	}
}

// snapshot returns the lines from index `from` on, whether the log has ended, and a channel
// that is closed at the next change.
func (l *logStore) snapshot(key string, uid types.UID, from int) ([]logLine, bool, <-chan struct{}) {
	l.mu.Lock()
	defer l.mu.Unlock()
	cl := l.logs[key]
	if cl == nil || cl.uid != uid {
		return nil, true, l.changed
	}
	if from > len(cl.lines) {
		from = len(cl.lines)
	}
	return append([]logLine(nil), cl.lines[from:]...), cl.ended, l.changed
}

// serveKubelet answers the part of the kubelet API that the API server proxies for
// pods/log, on the node's port, to clients holding a certificate of the cluster's CA.
func (s *simulator) serveKubelet(node *simNode, ln net.Listener, certFile, keyFile string, ca []byte) (*http.Server, error) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(ca)
	mux := http.NewServeMux()
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, _ *http.Request) { fmt.Fprint(w, "ok") })
	mux.HandleFunc("/containerLogs/", s.containerLogs)
	srv := &http.Server{
		Handler:           mux,
		ReadHeaderTimeout: 10 * time.Second,
		TLSConfig: &tls.Config{
			Certificates: []tls.Certificate{cert},
			ClientCAs:    pool,
			ClientAuth:   tls.RequireAndVerifyClientCert,
			MinVersion:   tls.VersionTLS12,
		},
	}
	go func() { _ = srv.ServeTLS(ln, "", "") }()
	return srv, nil
}

func (s *simulator) containerLogs(w http.ResponseWriter, r *http.Request) {
	parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/containerLogs/"), "/")
	if len(parts) != 3 {
		http.Error(w, "Bad Request", http.StatusBadRequest)
		return
	}
	ns, name, container := parts[0], parts[1], parts[2]
	pod, err := s.pods.Pods(ns).Get(name)
	if apierrors.IsNotFound(err) {
		http.Error(w, fmt.Sprintf("pod %q not found", name), http.StatusNotFound)
		return
	}
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	q := r.URL.Query()
	if q.Get("previous") == "true" {
		// Only a container that crashed has a terminated run whose log the kubelet keeps.
		if lines := crashedRunLog(pod, container); lines != nil {
			writeLines(w, lines, q)
			return
		}
		refuse(w, fmt.Sprintf("previous terminated container %q in pod %q not found", container, name))
		return
	}
	var state *corev1.ContainerStatus
	for _, list := range [][]corev1.ContainerStatus{pod.Status.InitContainerStatuses, pod.Status.ContainerStatuses} {
		for i := range list {
			if list[i].Name == container {
				state = &list[i]
			}
		}
	}
	if state == nil {
		refuse(w, fmt.Sprintf("container %q in pod %q is not available", container, name))
		return
	}
	if state.State.Running == nil {
		if state.State.Waiting == nil {
			refuse(w, fmt.Sprintf("container %q in pod %q is waiting to start - no logs yet", container, name))
			return
		}
		refuse(w, fmt.Sprintf("container %q in pod %q is waiting to start: %s", container, name,
			state.State.Waiting.Reason))
		return
	}

	follow := q.Get("follow") == "true"
	timestamps := q.Get("timestamps") == "true"
	tail := -1
	if v := q.Get("tailLines"); v != "" {
		if n, err := strconv.Atoi(v); err == nil && n >= 0 {
			tail = n
		}
	}
	var since time.Time
	if v := q.Get("sinceTime"); v != "" {
		if t, err := time.Parse(time.RFC3339, v); err == nil {
			since = t
		}
	}
	if v := q.Get("sinceSeconds"); v != "" {
		if n, err := strconv.Atoi(v); err == nil && n > 0 {
			since = time.Now().Add(-time.Duration(n) * time.Second)
		}
	}
	limit := -1
	if v := q.Get("limitBytes"); v != "" {
		if n, err := strconv.Atoi(v); err == nil && n > 0 {
			limit = n
		}
	}

	key := logKey(ns, name, container)
	lines, ended, changed := s.logs.snapshot(key, pod.UID, 0)
	next := len(lines)
	var first []logLine
	for _, ln := range lines {
		if !ln.at.Before(since) {
			first = append(first, ln)
		}
	}
	if tail >= 0 && len(first) > tail {
		first = first[len(first)-tail:]
	}
	w.Header().Set("Content-Type", "text/plain")
	w.WriteHeader(http.StatusOK)
	flusher, _ := w.(http.Flusher)
	written := 0
	write := func(batch []logLine) bool {
		for _, ln := range batch {
			text := ln.text + "\n"
			if timestamps {
				text = ln.at.Format(logTimeFormat) + " " + text
			}
			if limit >= 0 && written+len(text) > limit {
				text = text[:limit-written]
			}
			n, err := w.Write([]byte(text))
			written += n
			if err != nil || (limit >= 0 && written >= limit) {
				return false
			}
		}
		if flusher != nil {
			flusher.Flush()
		}
		return true
	}
	if !write(first) || !follow {
		return
	}
	for !ended {
		select {
		case <-r.Context().Done():
			return
		case <-changed:
		}
		var more []logLine
		more, ended, changed = s.logs.snapshot(key, pod.UID, next)
		next += len(more)
		if !write(more) {
			return
		}
	}
}

// refuse answers as the kubelet does when a container has no log to show.
func refuse(w http.ResponseWriter, message string) {
	w.Header().Set("Content-Type", "text/plain")
	w.WriteHeader(http.StatusBadRequest)
	_, _ = w.Write([]byte(message))
}

// crashedRunLog is what a crash-looping container wrote in its last terminated run, or nil
// when the container has no such run.
func crashedRunLog(pod *corev1.Pod, container string) []logLine {
	image := ""
	for _, c := range append(append([]corev1.Container(nil), pod.Spec.InitContainers...), pod.Spec.Containers...) {
		if c.Name == container {
			image = c.Image
		}
	}
	if faultOf(image) != faultCrash {
		return nil
	}
	for _, list := range [][]corev1.ContainerStatus{pod.Status.InitContainerStatuses, pod.Status.ContainerStatuses} {
		for _, st := range list {
			t := st.LastTerminationState.Terminated
			if st.Name != container || t == nil {
				continue
			}
			at := t.StartedAt.UTC()
			texts := []string{
				"INFO Starting Quillfen controller " + image,
				"ERROR cannot load the gateway configuration: unexpected end of JSON input",
				fmt.Sprintf("FATAL exiting with status %d", t.ExitCode),
			}
			var lines []logLine
			for i, text := range texts {
				lines = append(lines, logLine{at: at.Add(time.Duration(i) * time.Millisecond), text: text})
			}
			return lines
		}
	}
	return nil
}

// writeLines answers a log request for a finished log: tailLines and timestamps as the kubelet
// honours them.
func writeLines(w http.ResponseWriter, lines []logLine, q url.Values) {
	if v := q.Get("tailLines"); v != "" {
		if n, err := strconv.Atoi(v); err == nil && n >= 0 && len(lines) > n {
			lines = lines[len(lines)-n:]
		}
	}
	w.Header().Set("Content-Type", "text/plain")
	w.WriteHeader(http.StatusOK)
	for _, ln := range lines {
		text := ln.text + "\n"
		if q.Get("timestamps") == "true" {
			text = ln.at.Format(logTimeFormat) + " " + text
		}
		_, _ = w.Write([]byte(text))
	}
}
