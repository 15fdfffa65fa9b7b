export { ConsultationWorkspace } from "./ConsultationWorkspace";
export { consultationsApi, invalidateConsultations } from "./consultationsApi";
