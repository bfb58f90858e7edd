package main

import (
	"context"
	"fmt"
	"strings"
	"time"

	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/utils/ptr"
)

// How the simulated kubelet fails a container; see the markers at the top of nodes.go.
type fault int

const (
	faultNone fault = iota
	faultPull
	faultCrash
)

const (
	faultActive   = 250 * time.Millisecond // how long a crashing container runs, or a failing pull takes
	backOffScale  = 20                     // the simulator waits the kubelet's back-off divided by this
	backOffFirst  = 10 * time.Second
	backOffLimit  = 5 * time.Minute
	crashExitCode = 1
)

func faultOf(image string) fault {
	switch {
	case strings.Contains(image, "pullfail"):
		return faultPull
	case strings.Contains(image, "crashloop"):
		return faultCrash
	}
	return faultNone
}

func podHasFault(pod *corev1.Pod) bool {
	for _, c := range append(append([]corev1.Container(nil), pod.Spec.InitContainers...), pod.Spec.Containers...) {
		if faultOf(c.Image) != faultNone {
			return true
		}
	}
	return false
}

// kubeletBackOff is the delay the kubelet names after the n-th failure (n from 1).
func kubeletBackOff(n int) time.Duration {
	d := backOffFirst
	for i := 1; i < n && d < backOffLimit; i++ {
		d *= 2
	}
	return min(d, backOffLimit)
}

// attempt is where a failing container stands: its n-th try (from 1) began at start; while
// active the try runs (or pulls), afterwards it waits out the back-off; next is when that changes.
type attempt struct {
	n      int
	active bool
	start  time.Time
	next   time.Duration
}

func attemptAt(begin time.Time, now time.Time) attempt {
	t := begin
	for n := 1; ; n++ {
		end := t.Add(faultActive)
		if now.Before(end) {
			return attempt{n: n, active: true, start: t, next: end.Sub(now)}
		}
		again := end.Add(kubeletBackOff(n) / backOffScale)
		if now.Before(again) {
			return attempt{n: n, active: false, start: t, next: again.Sub(now)}
		}
		t = again
	}
}

func podRef(pod *corev1.Pod) string {
	return fmt.Sprintf("%s_%s(%s)", pod.Name, pod.Namespace, pod.UID)
}

func pullError(image string) string {
	return fmt.Sprintf("rpc error: code = NotFound desc = failed to pull and unpack image %q: "+
		"failed to resolve reference %q: %s: not found", image, image, image)
}

// once writes an event the first time its key is seen in this run of the pod.
func (s *simulator) once(node *simNode, pod *corev1.Pod, run *podRun, key, eventType, reason, message string) {
	s.mu.Lock()
	if run.reported == nil {
		run.reported = map[string]bool{}
	}
	seen := run.reported[key]
	run.reported[key] = true
	s.mu.Unlock()
	if !seen {
		node.recorder.Event(pod, eventType, reason, message)
	}
}

// failingStatus is the status of container c that has a fault, as it stands at now, and writes
// the events that a kubelet writes on the way there.
func (s *simulator) failingStatus(node *simNode, pod *corev1.Pod, run *podRun, c corev1.Container, f fault,
	begin, now time.Time) (corev1.ContainerStatus, time.Duration) {
	a := attemptAt(begin, now)
	st := corev1.ContainerStatus{Name: c.Name, Image: c.Image, Started: ptr.To(false)}
	key := fmt.Sprintf("%s/%d/", c.Name, a.n)
	if f == faultPull {
		s.once(node, pod, run, key+"pulling", corev1.EventTypeNormal, "Pulling", fmt.Sprintf("Pulling image %q", c.Image))
		s.once(node, pod, run, key+"failed", corev1.EventTypeWarning, "Failed",
			fmt.Sprintf("Failed to pull image %q: %s", c.Image, pullError(c.Image)))
		s.once(node, pod, run, key+"errpull", corev1.EventTypeWarning, "Failed", "Error: ErrImagePull")
		if a.active {
			st.State.Waiting = &corev1.ContainerStateWaiting{Reason: "ErrImagePull", Message: pullError(c.Image)}
			return st, a.next
		}
		s.once(node, pod, run, key+"backoff", corev1.EventTypeNormal, "BackOff", fmt.Sprintf("Back-off pulling image %q", c.Image))
		s.once(node, pod, run, key+"errbackoff", corev1.EventTypeWarning, "Failed", "Error: ImagePullBackOff")
		st.State.Waiting = &corev1.ContainerStateWaiting{Reason: "ImagePullBackOff",
			Message: fmt.Sprintf("Back-off pulling image %q: ErrImagePull: %s", c.Image, pullError(c.Image))}
		return st, a.next
	}

	s.once(node, pod, run, key+"pulled", corev1.EventTypeNormal, "Pulled",
		fmt.Sprintf("Container image %q already present on machine", c.Image))
	s.once(node, pod, run, key+"created", corev1.EventTypeNormal, "Created", "Created container: "+c.Name)
	s.once(node, pod, run, key+"started", corev1.EventTypeNormal, "Started", "Started container "+c.Name)
	st.ImageID, st.ContainerID = imageID(c.Image), containerID(pod, fmt.Sprintf("%s/%d", c.Name, a.n))
	st.RestartCount = int32(a.n - 1)
	ended := func(start time.Time) *corev1.ContainerStateTerminated {
		return &corev1.ContainerStateTerminated{ExitCode: crashExitCode, Reason: "Error",
			StartedAt: metav1.NewTime(start), FinishedAt: metav1.NewTime(start.Add(faultActive)),
			ContainerID: st.ContainerID}
	}
	if a.active {
		st.Started = ptr.To(true)
		st.State.Running = &corev1.ContainerStateRunning{StartedAt: metav1.NewTime(a.start)}
		if a.n > 1 {
			prev := attemptAt(begin, a.start.Add(-time.Millisecond))
			st.LastTerminationState.Terminated = ended(prev.start)
		}
		return st, a.next
	}
	s.once(node, pod, run, key+"backoff", corev1.EventTypeWarning, "BackOff",
		fmt.Sprintf("Back-off restarting failed container %s in pod %s", c.Name, podRef(pod)))
	st.State.Waiting = &corev1.ContainerStateWaiting{Reason: "CrashLoopBackOff",
		Message: fmt.Sprintf("back-off %s restarting failed container=%s pod=%s", kubeletBackOff(a.n), c.Name, podRef(pod))}
	st.LastTerminationState.Terminated = ended(a.start)
	return st, a.next
}

// syncFaulty plays a kubelet for a pod with a failing container: init containers run in order
// until one fails; the app containers start once all of them have completed.
func (s *simulator) syncFaulty(ctx context.Context, node *simNode, pod *corev1.Pod, run *podRun,
	status *corev1.PodStatus) (time.Duration, error) {
	now := time.Now()
	status.PodIP = run.ip
	status.PodIPs = []corev1.PodIP{{IP: run.ip}}
	setCondition(status, corev1.PodReadyToStartContainers, corev1.ConditionTrue, "")
	next := time.Duration(0)
	soonest := func(d time.Duration) {
		if next == 0 || d < next {
			next = d
		}
	}
	waiting := func(c corev1.Container, reason string) corev1.ContainerStatus {
		return corev1.ContainerStatus{Name: c.Name, Image: c.Image, Started: ptr.To(false),
			State: corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{Reason: reason}}}
	}

	status.InitContainerStatuses = nil
	blocked := ""
	for _, c := range pod.Spec.InitContainers {
		switch f := faultOf(c.Image); {
		case blocked != "":
			status.InitContainerStatuses = append(status.InitContainerStatuses, waiting(c, "PodInitializing"))
		case f != faultNone:
			st, d := s.failingStatus(node, pod, run, c, f, run.started, now)
			status.InitContainerStatuses = append(status.InitContainerStatuses, st)
			soonest(d)
			blocked = c.Name
		default:
			s.once(node, pod, run, c.Name+"/started", corev1.EventTypeNormal, "Started", "Started container "+c.Name)
			status.InitContainerStatuses = append(status.InitContainerStatuses, corev1.ContainerStatus{
				Name: c.Name, Image: c.Image, ImageID: imageID(c.Image), ContainerID: containerID(pod, c.Name),
				Ready: true, Started: ptr.To(false), State: corev1.ContainerState{Terminated: &corev1.ContainerStateTerminated{
					ExitCode: 0, Reason: "Completed", StartedAt: metav1.NewTime(run.started),
					FinishedAt: metav1.NewTime(run.started), ContainerID: containerID(pod, c.Name)}},
			})
		}
	}

	status.ContainerStatuses = nil
	var unready []string
	running, failing := 0, false
	for _, c := range pod.Spec.Containers {
		f := faultOf(c.Image)
		switch {
		case blocked != "":
			status.ContainerStatuses = append(status.ContainerStatuses, waiting(c, "PodInitializing"))
			unready = append(unready, c.Name)
		case f != faultNone:
			st, d := s.failingStatus(node, pod, run, c, f, run.started, now)
			status.ContainerStatuses = append(status.ContainerStatuses, st)
			soonest(d)
			unready = append(unready, c.Name)
			failing = failing || f == faultCrash
		default:
			s.once(node, pod, run, c.Name+"/started", corev1.EventTypeNormal, "Started", "Started container "+c.Name)
			s.logs.start(pod, c, run.started)
			running++
			status.ContainerStatuses = append(status.ContainerStatuses, corev1.ContainerStatus{
				Name: c.Name, Image: c.Image, ImageID: imageID(c.Image), ContainerID: containerID(pod, c.Name),
				Ready: true, Started: ptr.To(true),
				State: corev1.ContainerState{Running: &corev1.ContainerStateRunning{StartedAt: metav1.NewTime(run.started)}},
			})
		}
	}

	// A pod whose containers have all been created and one runs or has run is Running; one
	// still initialising or waiting for an image is Pending.
	status.Phase = corev1.PodPending
	if blocked == "" && (failing || running > 0) && len(unready) == 0 || failing {
		status.Phase = corev1.PodRunning
	}
	if blocked != "" {
		setConditionMessage(status, corev1.PodInitialized, corev1.ConditionFalse, "ContainersNotInitialized",
			fmt.Sprintf("containers with incomplete status: [%s]", blocked))
	} else {
		setCondition(status, corev1.PodInitialized, corev1.ConditionTrue, "")
	}
	msg := fmt.Sprintf("containers with unready status: [%s]", strings.Join(unready, " "))
	setConditionMessage(status, corev1.ContainersReady, corev1.ConditionFalse, "ContainersNotReady", msg)
	setConditionMessage(status, corev1.PodReady, corev1.ConditionFalse, "ContainersNotReady", msg)
	if err := s.updateStatus(ctx, pod, status); err != nil {
		return 0, err
	}
	return next + 20*time.Millisecond, nil
}
