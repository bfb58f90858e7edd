// The simulated kubelet fails a pod on request, chosen by a word in a container's image name:
//
//   - "pullfail" in the image of a container or init container: the image cannot be pulled.
//     The container waits with reason ErrImagePull while a pull is tried, then ImagePullBackOff
//     until the next try; events Pulling, Failed ("Failed to pull image ...", "Error:
//     ErrImagePull"), BackOff ("Back-off pulling image ...") and Failed ("Error:
//     ImagePullBackOff"). The pod stays Pending.
//   - "crashloop" in the image of a container: it starts, exits with code 1 (reason Error)
//     a quarter of a second later and is restarted with a doubling back-off, so lastState.terminated
//     is set, restartCount rises and the container waits with reason CrashLoopBackOff; events
//     Pulled/Created/Started on each start and BackOff ("Back-off restarting failed container
//     NAME in pod POD_NAMESPACE(UID)"). The pod is Running and not ready.
//   - "crashloop" in the image of an init container: the same for that init container; later
//     init containers and the app containers wait with reason PodInitializing and the pod stays
//     Pending with Initialized False (kubectl shows Init:CrashLoopBackOff).
//
// Back-off messages name the kubelet's delays (10s doubling to 5m0s); the simulator waits a
// twentieth of them, so that a test sees several restarts within seconds.
package main

import (
	"context"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"log"
	"strings"
	"sync"
	"time"

	coordinationv1 "k8s.io/api/coordination/v1"
	corev1 "k8s.io/api/core/v1"
	storagev1 "k8s.io/api/storage/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/labels"
	"k8s.io/apimachinery/pkg/types"
	"k8s.io/apimachinery/pkg/util/wait"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/kubernetes/scheme"
	typedcorev1 "k8s.io/client-go/kubernetes/typed/core/v1"
	corelisters "k8s.io/client-go/listers/core/v1"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/tools/record"
	"k8s.io/client-go/util/workqueue"
	"k8s.io/utils/ptr"
)

// The provisioner of the cluster's default StorageClass; the simulator plays it.
const provisionerName = "quillfen.test/loopback"

const kubeletVersion = "v1.34.4"

// simulator stands in for the kubelets of a few nodes and for a volume provisioner: nodes
// register and keep their leases, pods bound to them start (once what a kubelet needs to start
// them exists), become ready, write log lines and are removed when deleted; claims of the
// default StorageClass get a volume once the scheduler picks their node.
type simulator struct {
	client      kubernetes.Interface
	nodes       map[string]*simNode
	order       []string
	logs        *logStore
	maxDelay    time.Duration // cap on readiness probes' initial delay
	logInterval time.Duration // period of the containers' heartbeat lines

	pods  corelisters.PodLister
	queue workqueue.TypedRateLimitingInterface[string]

	mu      sync.Mutex
	running map[types.UID]*podRun
}

type simNode struct {
	name     string
	index    int
	port     int
	recorder record.EventRecorder
	nextIP   int
}

type podRun struct {
	started   time.Time
	ip        string
	lastIssue string
	stopped   bool
	reported  map[string]bool // fault events already written, by container, attempt and step
}

func newSimulator(client kubernetes.Interface, logs *logStore, maxDelay, logInterval time.Duration) *simulator {
	return &simulator{
		client:      client,
		nodes:       map[string]*simNode{},
		logs:        logs,
		maxDelay:    maxDelay,
		logInterval: logInterval,
		queue:       workqueue.NewTypedRateLimitingQueue(workqueue.DefaultTypedControllerRateLimiter[string]()),
		running:     map[types.UID]*podRun{},
	}
}

func (s *simulator) addNode(name string, port int) {
	b := record.NewBroadcaster()
	b.StartRecordingToSink(&typedcorev1.EventSinkImpl{Interface: s.client.CoreV1().Events("")})
	rec := b.NewRecorder(scheme.Scheme, corev1.EventSource{Component: "kubelet", Host: name})
	s.nodes[name] = &simNode{name: name, index: len(s.order) + 1, port: port, recorder: rec}
	s.order = append(s.order, name)
}

func (s *simulator) run(ctx context.Context) error {
	for _, name := range s.order {
		if err := s.register(ctx, s.nodes[name]); err != nil {
			return err
		}
	}
	go wait.UntilWithContext(ctx, s.renewLeases, 10*time.Second)

	factory := informers.NewSharedInformerFactory(s.client, 0)
	podInformer := factory.Core().V1().Pods()
	s.pods = podInformer.Lister()
	enqueue := func(obj interface{}) {
		if key, err := cache.DeletionHandlingMetaNamespaceKeyFunc(obj); err == nil {
			s.queue.Add(key)
		}
	}
	if _, err := podInformer.Informer().AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc:    enqueue,
		UpdateFunc: func(_, obj interface{}) { enqueue(obj) },
		DeleteFunc: enqueue,
	}); err != nil {
		return err
	}
	pb := record.NewBroadcaster()
	pb.StartRecordingToSink(&typedcorev1.EventSinkImpl{Interface: s.client.CoreV1().Events("")})
	prov := &provisioner{client: s.client,
		recorder: pb.NewRecorder(scheme.Scheme, corev1.EventSource{Component: provisionerName})}
	if err := prov.watch(ctx, factory); err != nil {
		return err
	}
	factory.Start(ctx.Done())
	factory.WaitForCacheSync(ctx.Done())

	go func() {
		<-ctx.Done()
		s.queue.ShutDown()
	}()
	for i := 0; i < 4; i++ {
		go s.worker(ctx)
	}
	go wait.UntilWithContext(ctx, s.heartbeat, s.logInterval)
	return nil
}

func (s *simulator) register(ctx context.Context, n *simNode) error {
	res := corev1.ResourceList{
		corev1.ResourceCPU:              resource.MustParse("4"),
		corev1.ResourceMemory:           resource.MustParse("8Gi"),
		corev1.ResourcePods:             resource.MustParse("110"),
		corev1.ResourceEphemeralStorage: resource.MustParse("50Gi"),
	}
	node := &corev1.Node{
		ObjectMeta: metav1.ObjectMeta{
			Name: n.name,
			Labels: map[string]string{
				"kubernetes.io/hostname": n.name,
				"kubernetes.io/os":       "linux",
				"kubernetes.io/arch":     "amd64",
				"beta.kubernetes.io/os":  "linux",
			},
		},
		Spec: corev1.NodeSpec{PodCIDR: fmt.Sprintf("10.244.%d.0/24", n.index)},
	}
	created, err := s.client.CoreV1().Nodes().Create(ctx, node, metav1.CreateOptions{})
	if apierrors.IsAlreadyExists(err) {
		created, err = s.client.CoreV1().Nodes().Get(ctx, n.name, metav1.GetOptions{})
	}
	if err != nil {
		return fmt.Errorf("register node %s: %w", n.name, err)
	}
	now := metav1.Now()
	created.Status = corev1.NodeStatus{
		Capacity:    res,
		Allocatable: res,
		Phase:       corev1.NodeRunning,
		Conditions: []corev1.NodeCondition{
			{Type: corev1.NodeReady, Status: corev1.ConditionTrue, Reason: "KubeletReady",
				Message: "kubelet is posting ready status", LastHeartbeatTime: now, LastTransitionTime: now},
			{Type: corev1.NodeMemoryPressure, Status: corev1.ConditionFalse, Reason: "KubeletHasSufficientMemory",
				Message: "kubelet has sufficient memory available", LastHeartbeatTime: now, LastTransitionTime: now},
			{Type: corev1.NodeDiskPressure, Status: corev1.ConditionFalse, Reason: "KubeletHasNoDiskPressure",
				Message: "kubelet has no disk pressure", LastHeartbeatTime: now, LastTransitionTime: now},
			{Type: corev1.NodePIDPressure, Status: corev1.ConditionFalse, Reason: "KubeletHasSufficientPID",
				Message: "kubelet has sufficient PID available", LastHeartbeatTime: now, LastTransitionTime: now},
		},
		Addresses: []corev1.NodeAddress{
			{Type: corev1.NodeInternalIP, Address: "127.0.0.1"},
			{Type: corev1.NodeHostName, Address: n.name},
		},
		DaemonEndpoints: corev1.NodeDaemonEndpoints{KubeletEndpoint: corev1.DaemonEndpoint{Port: int32(n.port)}},
		NodeInfo: corev1.NodeSystemInfo{
			MachineID: n.name, SystemUUID: n.name, BootID: n.name,
			KernelVersion: "6.1.0", OSImage: "Simulated Linux", ContainerRuntimeVersion: "simulated://1.0",
			KubeletVersion: kubeletVersion, KubeProxyVersion: kubeletVersion,
			OperatingSystem: "linux", Architecture: "amd64",
		},
	}
	if _, err := s.client.CoreV1().Nodes().UpdateStatus(ctx, created, metav1.UpdateOptions{}); err != nil {
		return fmt.Errorf("node %s status: %w", n.name, err)
	}
	return nil
}

// renewLeases keeps the nodes alive for the node lifecycle controller.
func (s *simulator) renewLeases(ctx context.Context) {
	leases := s.client.CoordinationV1().Leases(corev1.NamespaceNodeLease)
	for _, name := range s.order {
		now := metav1.NewMicroTime(time.Now())
		lease, err := leases.Get(ctx, name, metav1.GetOptions{})
		if apierrors.IsNotFound(err) {
			node, nerr := s.client.CoreV1().Nodes().Get(ctx, name, metav1.GetOptions{})
			if nerr != nil {
				continue
			}
			lease = &coordinationv1.Lease{
				ObjectMeta: metav1.ObjectMeta{
					Name: name,
					OwnerReferences: []metav1.OwnerReference{{APIVersion: "v1", Kind: "Node",
						Name: name, UID: node.UID}},
				},
				Spec: coordinationv1.LeaseSpec{HolderIdentity: ptr.To(name),
					LeaseDurationSeconds: ptr.To[int32](40), RenewTime: &now},
			}
			_, err = leases.Create(ctx, lease, metav1.CreateOptions{})
		} else if err == nil {
			lease.Spec.RenewTime = &now
			_, err = leases.Update(ctx, lease, metav1.UpdateOptions{})
		}
		if err != nil && ctx.Err() == nil {
			log.Printf("lease %s: %v", name, err)
		}
	}
}

func (s *simulator) worker(ctx context.Context) {
	for {
		key, quit := s.queue.Get()
		if quit {
			return
		}
		after, err := s.syncPod(ctx, key)
		switch {
		case err != nil:
			if ctx.Err() == nil && !apierrors.IsConflict(err) && !apierrors.IsNotFound(err) {
				log.Printf("pod %s: %v", key, err)
			}
			s.queue.AddRateLimited(key)
		case after > 0:
			s.queue.Forget(key)
			s.queue.AddAfter(key, after)
		default:
			s.queue.Forget(key)
		}
		s.queue.Done(key)
	}
}

func (s *simulator) syncPod(ctx context.Context, key string) (time.Duration, error) {
	ns, name, _ := cache.SplitMetaNamespaceKey(key)
	pod, err := s.pods.Pods(ns).Get(name)
	if apierrors.IsNotFound(err) {
		return 0, nil
	}
	if err != nil {
		return 0, err
	}
	node := s.nodes[pod.Spec.NodeName]
	if node == nil {
		return 0, nil
	}
	if pod.DeletionTimestamp != nil {
		return 0, s.stop(ctx, node, pod)
	}
	if pod.Status.Phase == corev1.PodSucceeded || pod.Status.Phase == corev1.PodFailed {
		return 0, nil
	}

	s.mu.Lock()
	run := s.running[pod.UID]
	if run == nil {
		run = &podRun{}
		s.running[pod.UID] = run
	}
	s.mu.Unlock()

	status := pod.Status.DeepCopy()
	now := metav1.Now()
	if status.StartTime == nil {
		status.StartTime = &now
	}
	status.HostIP = "127.0.0.1"
	status.HostIPs = []corev1.HostIP{{IP: "127.0.0.1"}}

	if run.started.IsZero() {
		if issue, reason, event := s.missingForStart(pod); issue != "" {
			if issue != run.lastIssue {
				run.lastIssue = issue
				node.recorder.Event(pod, corev1.EventTypeWarning, event, issue)
			}
			status.Phase = corev1.PodPending
			setCondition(status, corev1.PodInitialized, corev1.ConditionTrue, "")
			setCondition(status, corev1.PodReady, corev1.ConditionFalse, "ContainersNotReady")
			setCondition(status, corev1.ContainersReady, corev1.ConditionFalse, "ContainersNotReady")
			status.ContainerStatuses = waitingStatuses(pod, reason, issue)
			return 2 * time.Second, s.updateStatus(ctx, pod, status)
		}
		s.start(node, pod, run)
	}
	if podHasFault(pod) {
		return s.syncFaulty(ctx, node, pod, run, status)
	}

	delay := s.readinessDelay(pod)
	ready := time.Since(run.started) >= delay
	status.Phase = corev1.PodRunning
	status.PodIP = run.ip
	status.PodIPs = []corev1.PodIP{{IP: run.ip}}
	readyStatus := corev1.ConditionFalse
	if ready {
		readyStatus = corev1.ConditionTrue
	}
	reason := ""
	if !ready {
		reason = "ContainersNotReady"
	}
	setCondition(status, corev1.PodReadyToStartContainers, corev1.ConditionTrue, "")
	setCondition(status, corev1.PodInitialized, corev1.ConditionTrue, "")
	setCondition(status, corev1.ContainersReady, readyStatus, reason)
	setCondition(status, corev1.PodReady, readyStatus, reason)
	status.InitContainerStatuses = nil
	for _, c := range pod.Spec.InitContainers {
		status.InitContainerStatuses = append(status.InitContainerStatuses, corev1.ContainerStatus{
			Name: c.Name, Image: c.Image, ImageID: imageID(c.Image), ContainerID: containerID(pod, c.Name),
			Ready: true, State: corev1.ContainerState{Terminated: &corev1.ContainerStateTerminated{
				ExitCode: 0, Reason: "Completed", StartedAt: metav1.NewTime(run.started),
				FinishedAt: metav1.NewTime(run.started)}},
		})
	}
	status.ContainerStatuses = nil
	for _, c := range pod.Spec.Containers {
		status.ContainerStatuses = append(status.ContainerStatuses, corev1.ContainerStatus{
			Name: c.Name, Image: c.Image, ImageID: imageID(c.Image), ContainerID: containerID(pod, c.Name),
			Ready: ready, Started: ptr.To(true), RestartCount: 0,
			State: corev1.ContainerState{Running: &corev1.ContainerStateRunning{StartedAt: metav1.NewTime(run.started)}},
		})
	}
	if err := s.updateStatus(ctx, pod, status); err != nil {
		return 0, err
	}
	if !ready {
		return delay - time.Since(run.started) + 50*time.Millisecond, nil
	}
	return 0, nil
}

// missingForStart says what a kubelet would still wait for before starting the pod's
// containers: a Secret or ConfigMap that an environment variable or a volume needs, or a claim.
func (s *simulator) missingForStart(pod *corev1.Pod) (issue, waitingReason, eventReason string) {
	ns := pod.Namespace
	secretExists := func(name string) bool {
		_, err := s.client.CoreV1().Secrets(ns).Get(context.TODO(), name, metav1.GetOptions{})
		return err == nil
	}
	configMapExists := func(name string) bool {
		_, err := s.client.CoreV1().ConfigMaps(ns).Get(context.TODO(), name, metav1.GetOptions{})
		return err == nil
	}
	for _, v := range pod.Spec.Volumes {
		switch {
		case v.Secret != nil && !ptr.Deref(v.Secret.Optional, false) && !secretExists(v.Secret.SecretName):
			return fmt.Sprintf("MountVolume.SetUp failed for volume %q : secret %q not found", v.Name, v.Secret.SecretName),
				"ContainerCreating", "FailedMount"
		case v.ConfigMap != nil && !ptr.Deref(v.ConfigMap.Optional, false) && !configMapExists(v.ConfigMap.Name):
			return fmt.Sprintf("MountVolume.SetUp failed for volume %q : configmap %q not found", v.Name, v.ConfigMap.Name),
				"ContainerCreating", "FailedMount"
		case v.Projected != nil:
			for _, src := range v.Projected.Sources {
				if src.ConfigMap != nil && !ptr.Deref(src.ConfigMap.Optional, false) && !configMapExists(src.ConfigMap.Name) {
					return fmt.Sprintf("MountVolume.SetUp failed for volume %q : configmap %q not found", v.Name, src.ConfigMap.Name),
						"ContainerCreating", "FailedMount"
				}
				if src.Secret != nil && !ptr.Deref(src.Secret.Optional, false) && !secretExists(src.Secret.Name) {
					return fmt.Sprintf("MountVolume.SetUp failed for volume %q : secret %q not found", v.Name, src.Secret.Name),
						"ContainerCreating", "FailedMount"
				}
			}
		}
	}
	for _, c := range pod.Spec.Containers {
		for _, e := range c.Env {
			if e.ValueFrom == nil {
				continue
			}
			if ref := e.ValueFrom.SecretKeyRef; ref != nil && !ptr.Deref(ref.Optional, false) {
				secret, err := s.client.CoreV1().Secrets(ns).Get(context.TODO(), ref.Name, metav1.GetOptions{})
				if err != nil {
					return fmt.Sprintf("Error: secret %q not found", ref.Name), "CreateContainerConfigError", "Failed"
				}
				if _, ok := secret.Data[ref.Key]; !ok {
					return fmt.Sprintf("Error: couldn't find key %s in Secret %s/%s", ref.Key, ns, ref.Name),
						"CreateContainerConfigError", "Failed"
				}
			}
			if ref := e.ValueFrom.ConfigMapKeyRef; ref != nil && !ptr.Deref(ref.Optional, false) {
				cm, err := s.client.CoreV1().ConfigMaps(ns).Get(context.TODO(), ref.Name, metav1.GetOptions{})
				if err != nil {
					return fmt.Sprintf("Error: configmap %q not found", ref.Name), "CreateContainerConfigError", "Failed"
				}
				if _, ok := cm.Data[ref.Key]; !ok {
					return fmt.Sprintf("Error: couldn't find key %s in ConfigMap %s/%s", ref.Key, ns, ref.Name),
						"CreateContainerConfigError", "Failed"
				}
			}
		}
		for _, src := range c.EnvFrom {
			if src.SecretRef != nil && !ptr.Deref(src.SecretRef.Optional, false) && !secretExists(src.SecretRef.Name) {
				return fmt.Sprintf("Error: secret %q not found", src.SecretRef.Name), "CreateContainerConfigError", "Failed"
			}
			if src.ConfigMapRef != nil && !ptr.Deref(src.ConfigMapRef.Optional, false) && !configMapExists(src.ConfigMapRef.Name) {
				return fmt.Sprintf("Error: configmap %q not found", src.ConfigMapRef.Name), "CreateContainerConfigError", "Failed"
			}
		}
	}
	return "", "", ""
}

func (s *simulator) start(node *simNode, pod *corev1.Pod, run *podRun) {
	run.started = time.Now()
	s.mu.Lock()
	node.nextIP++
	run.ip = fmt.Sprintf("10.244.%d.%d", node.index, 2+node.nextIP%250)
	s.mu.Unlock()
	if podHasFault(pod) {
		return // syncFaulty writes the events of what starts
	}
	for _, c := range pod.Spec.Containers {
		node.recorder.Eventf(pod, corev1.EventTypeNormal, "Pulled",
			"Container image %q already present on machine", c.Image)
		node.recorder.Eventf(pod, corev1.EventTypeNormal, "Created", "Created container: %s", c.Name)
		node.recorder.Eventf(pod, corev1.EventTypeNormal, "Started", "Started container %s", c.Name)
		s.logs.start(pod, c, run.started)
	}
}

// stop plays the kubelet's part of a deletion: the containers end, then the pod goes.
func (s *simulator) stop(ctx context.Context, node *simNode, pod *corev1.Pod) error {
	s.mu.Lock()
	run := s.running[pod.UID]
	first := run != nil && !run.stopped
	if run != nil {
		run.stopped = true
	}
	s.mu.Unlock()
	if first {
		for _, c := range pod.Spec.Containers {
			node.recorder.Eventf(pod, corev1.EventTypeNormal, "Killing", "Stopping container %s", c.Name)
			s.logs.add(pod.Namespace, pod.Name, c.Name, "INFO Shutting down: received SIGTERM")
			s.logs.end(pod.Namespace, pod.Name, c.Name, pod.UID)
		}
	}
	err := s.client.CoreV1().Pods(pod.Namespace).Delete(ctx, pod.Name, metav1.DeleteOptions{
		GracePeriodSeconds: ptr.To[int64](0),
		Preconditions:      &metav1.Preconditions{UID: &pod.UID},
	})
	if err != nil && !apierrors.IsNotFound(err) && !apierrors.IsConflict(err) {
		return err
	}
	s.mu.Lock()
	delete(s.running, pod.UID)
	s.mu.Unlock()
	return nil
}

func (s *simulator) readinessDelay(pod *corev1.Pod) time.Duration {
	var d time.Duration
	for _, c := range pod.Spec.Containers {
		if c.ReadinessProbe != nil {
			pd := time.Duration(c.ReadinessProbe.InitialDelaySeconds) * time.Second
			if pd > d {
				d = pd
			}
		}
	}
	return min(d, s.maxDelay)
}

func (s *simulator) updateStatus(ctx context.Context, pod *corev1.Pod, status *corev1.PodStatus) error {
	if statusEqual(&pod.Status, status) {
		return nil
	}
	p := pod.DeepCopy()
	p.Status = *status
	_, err := s.client.CoreV1().Pods(p.Namespace).UpdateStatus(ctx, p, metav1.UpdateOptions{})
	return err
}

// heartbeat writes a line to every running container's log now and then, for readers that
// follow a stream.
func (s *simulator) heartbeat(ctx context.Context) {
	pods, err := s.pods.List(labels.Everything())
	if err != nil {
		return
	}
	for _, pod := range pods {
		if s.nodes[pod.Spec.NodeName] == nil || pod.Status.Phase != corev1.PodRunning || pod.DeletionTimestamp != nil {
			continue
		}
		for _, c := range pod.Spec.Containers {
			s.logs.add(pod.Namespace, pod.Name, c.Name, "INFO heartbeat: configuration poll complete, 0 changes")
		}
	}
}

func setCondition(st *corev1.PodStatus, t corev1.PodConditionType, v corev1.ConditionStatus, reason string) {
	setConditionMessage(st, t, v, reason, "")
}

func setConditionMessage(st *corev1.PodStatus, t corev1.PodConditionType, v corev1.ConditionStatus, reason, message string) {
	now := metav1.Now()
	for i := range st.Conditions {
		c := &st.Conditions[i]
		if c.Type == t {
			if c.Status != v {
				c.LastTransitionTime = now
			}
			c.Status, c.Reason, c.Message = v, reason, message
			return
		}
	}
	st.Conditions = append(st.Conditions, corev1.PodCondition{Type: t, Status: v, Reason: reason, Message: message,
		LastTransitionTime: now})
}

func waitingStatuses(pod *corev1.Pod, reason, message string) []corev1.ContainerStatus {
	var out []corev1.ContainerStatus
	for _, c := range pod.Spec.Containers {
		w := &corev1.ContainerStateWaiting{Reason: reason}
		if reason != "ContainerCreating" {
			w.Message = strings.TrimPrefix(message, "Error: ")
		}
		out = append(out, corev1.ContainerStatus{Name: c.Name, Image: c.Image, Started: ptr.To(false),
			State: corev1.ContainerState{Waiting: w}})
	}
	return out
}

// statusEqual compares what the simulator sets, so that an unchanged pod is not written again.
func statusEqual(a, b *corev1.PodStatus) bool {
	if a.Phase != b.Phase || a.PodIP != b.PodIP || len(a.Conditions) != len(b.Conditions) ||
		len(a.ContainerStatuses) != len(b.ContainerStatuses) || (a.StartTime == nil) != (b.StartTime == nil) {
		return false
	}
	conds := map[corev1.PodConditionType]corev1.ConditionStatus{}
	for _, c := range a.Conditions {
		conds[c.Type] = c.Status
	}
	for _, c := range b.Conditions {
		if conds[c.Type] != c.Status {
			return false
		}
	}
	for _, c := range a.Conditions {
		for _, d := range b.Conditions {
			if c.Type == d.Type && (c.Reason != d.Reason || c.Message != d.Message) {
				return false
			}
		}
	}
	return containerStatusesEqual(a.InitContainerStatuses, b.InitContainerStatuses) &&
		containerStatusesEqual(a.ContainerStatuses, b.ContainerStatuses)
}

func containerStatusesEqual(a, b []corev1.ContainerStatus) bool {
	if len(a) != len(b) {
		return false
	}
	for i := range a {
		x, y := a[i], b[i]
		if x.Ready != y.Ready || (x.State.Running == nil) != (y.State.Running == nil) ||
			(x.State.Waiting == nil) != (y.State.Waiting == nil) || x.Image != y.Image ||
			x.RestartCount != y.RestartCount || (x.State.Terminated == nil) != (y.State.Terminated == nil) ||
			(x.LastTerminationState.Terminated == nil) != (y.LastTerminationState.Terminated == nil) {
			return false
		}
		if x.State.Waiting != nil && *x.State.Waiting != *y.State.Waiting {
			return false
		}
		if x.State.Running != nil && !x.State.Running.StartedAt.Equal(&y.State.Running.StartedAt) {
			return false
		}
	}
	return true
}

func imageID(image string) string {
	sum := sha256.Sum256([]byte(image))
	name := image
	if i := strings.LastIndex(name, ":"); i > strings.LastIndex(name, "/") {
		name = name[:i]
	}
	return name + "@sha256:" + hex.EncodeToString(sum[:])
}

func containerID(pod *corev1.Pod, name string) string {
	sum := sha256.Sum256([]byte(string(pod.UID) + "/" + name))
	return "containerd://" + hex.EncodeToString(sum[:])
}

// provisioner creates a volume for each claim of a StorageClass whose provisioner it is, once
// the claim's node is chosen (or at once for Immediate binding), and deletes released volumes.
type provisioner struct {
	client   kubernetes.Interface
	recorder record.EventRecorder
}

func (p *provisioner) watch(ctx context.Context, factory informers.SharedInformerFactory) error {
	claims := factory.Core().V1().PersistentVolumeClaims().Informer()
	volumes := factory.Core().V1().PersistentVolumes().Informer()
	classes := factory.Storage().V1().StorageClasses().Lister()
	onClaim := func(obj interface{}) {
		pvc, ok := obj.(*corev1.PersistentVolumeClaim)
		if !ok || pvc.Status.Phase != corev1.ClaimPending || pvc.Spec.VolumeName != "" || pvc.DeletionTimestamp != nil {
			return
		}
		if pvc.Annotations["volume.kubernetes.io/storage-provisioner"] != provisionerName {
			return
		}
		className := ptr.Deref(pvc.Spec.StorageClassName, "")
		class, err := classes.Get(className)
		if err != nil {
			return
		}
		node := pvc.Annotations["volume.kubernetes.io/selected-node"]
		if ptr.Deref(class.VolumeBindingMode, storagev1.VolumeBindingImmediate) == storagev1.VolumeBindingWaitForFirstConsumer && node == "" {
			return
		}
		go p.provision(ctx, pvc.DeepCopy(), class, node)
	}
	onVolume := func(obj interface{}) {
		pv, ok := obj.(*corev1.PersistentVolume)
		if !ok || pv.Annotations["pv.kubernetes.io/provisioned-by"] != provisionerName {
			return
		}
		if pv.Status.Phase == corev1.VolumeReleased && pv.Spec.PersistentVolumeReclaimPolicy == corev1.PersistentVolumeReclaimDelete {
			go func() {
				err := p.client.CoreV1().PersistentVolumes().Delete(ctx, pv.Name, metav1.DeleteOptions{})
				if err != nil && !apierrors.IsNotFound(err) && ctx.Err() == nil {
					log.Printf("delete volume %s: %v", pv.Name, err)
				}
			}()
		}
	}
	if _, err := claims.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc: onClaim, UpdateFunc: func(_, o interface{}) { onClaim(o) }}); err != nil {
		return err
	}
	_, err := volumes.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc: onVolume, UpdateFunc: func(_, o interface{}) { onVolume(o) }})
	return err
}

func (p *provisioner) provision(ctx context.Context, pvc *corev1.PersistentVolumeClaim, class *storagev1.StorageClass, node string) {
	name := "pvc-" + string(pvc.UID)
	size := pvc.Spec.Resources.Requests[corev1.ResourceStorage]
	pv := &corev1.PersistentVolume{
		ObjectMeta: metav1.ObjectMeta{
			Name:        name,
			Annotations: map[string]string{"pv.kubernetes.io/provisioned-by": provisionerName},
			Finalizers:  []string{"kubernetes.io/pv-protection"},
		},
		Spec: corev1.PersistentVolumeSpec{
			Capacity:                      corev1.ResourceList{corev1.ResourceStorage: size},
			AccessModes:                   pvc.Spec.AccessModes,
			PersistentVolumeReclaimPolicy: ptr.Deref(class.ReclaimPolicy, corev1.PersistentVolumeReclaimDelete),
			StorageClassName:              class.Name,
			VolumeMode:                    pvc.Spec.VolumeMode,
			ClaimRef: &corev1.ObjectReference{Kind: "PersistentVolumeClaim", APIVersion: "v1",
				Namespace: pvc.Namespace, Name: pvc.Name, UID: pvc.UID, ResourceVersion: pvc.ResourceVersion},
			PersistentVolumeSource: corev1.PersistentVolumeSource{
				HostPath: &corev1.HostPathVolumeSource{Path: "/var/lib/quillfen-test/" + name}},
		},
	}
	if node != "" {
		pv.Spec.NodeAffinity = &corev1.VolumeNodeAffinity{Required: &corev1.NodeSelector{
			NodeSelectorTerms: []corev1.NodeSelectorTerm{{MatchExpressions: []corev1.NodeSelectorRequirement{{
				Key: "kubernetes.io/hostname", Operator: corev1.NodeSelectorOpIn, Values: []string{node}}}}}}}
	}
	_, err := p.client.CoreV1().PersistentVolumes().Create(ctx, pv, metav1.CreateOptions{})
	if apierrors.IsAlreadyExists(err) {
		return
	}
	if err != nil {
		if ctx.Err() == nil {
			p.recorder.Eventf(pvc, corev1.EventTypeWarning, "ProvisioningFailed", "failed to provision volume: %v", err)
		}
		return
	}
	p.recorder.Eventf(pvc, corev1.EventTypeNormal, "ProvisioningSucceeded",
		"Successfully provisioned volume %s", name)
}
